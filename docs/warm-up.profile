# kq6082-sim --profile: a warm-up, status bit 0 while hot, a cool-down; the
# profile repeats every 60 s. One point a line: SECONDS CELSIUS [STATUS].
0   30.0   0
20  60.0
30  80.0   0x01
45  60.0   0
60  30.0
