"""The online monitoring service behind ``quorvel-monitor serve``.

- :mod:`.config`: the TOML configuration;
- :mod:`.scheduler`: scoring each model every period, with catch-up and gaps;
- :mod:`.alarms`: the persistence rule;
- :mod:`.service_store`: progress, gaps and alarms in the results store;
- :mod:`.api`: the JSON API and the dashboard;
- :mod:`.runner`: the threads, and stopping on SIGTERM.
"""
