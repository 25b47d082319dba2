"""The online monitoring service behind ``quorvel-monitor serve``.

- :mod:`.config`: the TOML configuration;
- :mod:`.scheduler`: scoring each model every period, with catch-up and gaps;
- :mod:`.alarms`: the persistence rule;
- :mod:`.service_store`: progress, gaps and alarms in the results store;
- :mod:`.api`: the JSON API and the dashboard;
- :mod:`.notifications`: webhooks and e-mail on alarms and faults;
- :mod:`.runner`: the threads, the web server, and stopping on SIGTERM;
- :mod:`.faults`, :mod:`.clock`, :mod:`.tokens`: the reasons of gaps, the
  period clock, the API token check.

Its command line is ``quorvel-monitor serve`` (:mod:`quorvel_services.cli.command_serve`).
"""
