"""The fill analysis of bench/fills done with pandas, for comparison: the same
log read with read_csv (times parsed), the fills found as runs of running
rows, and each fill's start, stop, target and settled net weight."""
import sys
import time

import pandas as pd

t0 = time.perf_counter()
df = pd.read_csv(sys.argv[1])
df["TIME"] = pd.to_datetime(df["TIME"], format="%Y/%m/%d %H:%M:%S.%f")
running = df["FILL STATUS"].isin(["Started", "Filling"])
begins = running & ~running.shift(fill_value=False)
fill_id = begins.cumsum()
fills = df[running].groupby(fill_id[running]).agg(
    container=("CONTAINER NUMBER", "first"), start=("TIME", "first"), target=("WEIGHT LIMIT", "first"),
    duration=("DURATION", "last"))
after = df[~running & (fill_id > 0)]
settle = after.groupby(fill_id[~running & (fill_id > 0)]).agg(
    end=("TIME", "first"), net_at_stop=("WEIGHT TARED", "first"), settled=("WEIGHT TARED", "max"))
report = fills.join(settle)
report["deviation"] = report["settled"] - report["target"]
elapsed = time.perf_counter() - t0
print(f"{len(df)} {len(report)} {elapsed:.3f}")
