"""serbench: benchmark harness for the serbridge serial-to-network bridge.

Modules: stream (seeded data + verification), procs (process helpers),
devices (pty / unix-socket device sides), contenders (bridge and peers),
transfer (bounded I/O loops), workloads (W1/W2/W3 and baselines),
report (medians, ratios, targets, markdown).
"""
