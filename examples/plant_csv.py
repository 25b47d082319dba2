"""Write two CSV files of the synthetic demonstration plant, in the form
`morvain train` and `quorvel-historian load` read (a `time` column, then one
column per point), to try `quorvel-monitor` as on one's own data:

- normal.csv: a week of normal operation, one sample every five minutes;
- history.csv: the month of June 2024, one sample a minute, in which the
  reactor thermometer DCS1:TI1003.PV reads 3 standard deviations high from
  2024-06-20 06:00:00 on.

    python examples/plant_csv.py [FOLDER]
"""

import csv
import sys
from pathlib import Path

from quorvel_standins import demo_plant
from quorvel_standins.historian_store import TIME_FORMAT


def write(path: Path, day: demo_plant.PlantDay) -> None:
    with open(path, "w", newline="") as file:
        out = csv.writer(file)
        out.writerow(["time", *demo_plant.POINTS])
        for when, row in zip(day.times, day.values):
            out.writerow([when.strftime(TIME_FORMAT), *(f"{v:.4f}" for v in row)])
    print(f"{path}: {len(day.times)} samples of {len(demo_plant.POINTS)} points,"
          f" {day.times[0]:{TIME_FORMAT}} .. {day.times[-1]:{TIME_FORMAT}}")


def main(folder: str = ".") -> None:
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    write(folder / "normal.csv", demo_plant.simulate("2024-05-01 00:00:00", "2024-05-07 23:55:00", period_s=300))
    fault = demo_plant.Bias("DCS1:TI1003.PV", "2024-06-20 06:00:00", 3.0)
    write(folder / "history.csv",
          demo_plant.simulate("2024-06-01 00:00:00", "2024-06-30 23:59:00", period_s=60, faults=[fault]))


if __name__ == "__main__":
    main(*sys.argv[1:])
