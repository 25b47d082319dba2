"""The operations layer around quorvel: monitoring stored models over the plant's history.

Packages, each importing only those listed after it:

- :mod:`.cli`: ``quorvel-monitor``, every subcommand declared in one place;
- :mod:`.service`: the online service (scheduler, alarms, JSON API, dashboard);
- :mod:`.backfill`: scoring years of history on a Dask cluster;
- :mod:`.stores`: the results store and the one-writer lock;
- :mod:`.monitoring`: the one scoring road (``score_span``, ``score_window``);
- :mod:`.sources`: history from the historian or from Parquet/CSV files;
- :mod:`.plant_time` and :mod:`.errors`: plant time and the package's root
  exception, the rules everything above shares.

The stand-in historian and the demonstration live apart, in quorvel_standins.
"""
