#!/bin/sh
# Scan throughput of the stand-in engine through q8scan, against clamscan and
# grep given the same signatures, on two corpora read from the page cache; a
# check as much as a measurement: every tool must find exactly the planted
# detections, every run.
#
# Usage: bench/scan-throughput.sh [BUILD_DIR]        (default: build)
# Environment:
#   BENCH_DIR      keep the corpora, signature data and engine folders here
#                  between runs (default: a temporary folder removed at the end)
#   BENCH_CPUS     the processors every measured command is pinned to, the same
#                  set for every tool (taskset list, default: 0-3)
#   BENCH_RUNS     counted runs of every command, the median is reported (default: 5,
#                  at least 3), after one warm-up round that is not counted
#   BENCH_CORPORA  the corpora to run (default: "synthetic usr" and each kind
#                  of the archives corpus: archives-tar_over_16m
#                  archives-tar_under_16m archives-zip archives-tgz, each
#                  measured on its own; "archives" is all of them at once;
#                  the targets are checked on usr)
#   BENCH_Q8_DATA  a signature data file given to q8scan in place of the generated
#                  one, to see the bench fail on a matcher that misses (for
#                  example a file of the EICAR pattern alone)
#   BENCH_BEFORE   the build folder of the build before a change (its q8scan
#                  and engine): run in the same rotation with the same data and
#                  helpers; its wall-time ratio is checked on every corpus
#
# Needs python3, /usr/bin/time, taskset, grep and clamscan (Debian packages
# python3, time, util-linux, grep, clamav). Exits 1 when a tool did not find
# exactly the planted detections or a target is missed, 2 when it cannot measure.
#
# What is measured:
#   corpora   "synthetic": 20,000 files of 512 B to 34 KiB of pseudo-random bytes
#             in 100 folders (fixed seed), about 375 MB. "usr": about 20,000
#             regular files of this machine's /usr (every k-th of those up to
#             4 MiB in name order) copied with their folder layout, about 370 MB
#             in some 10,000 folders, most of them holding one to three files.
#             "archives": archives of many members, q8scan's alone (clamscan
#             and grep name the archive where q8scan names the member): 16
#             tars of 30,000 members (most of them empty) just over 16 MiB,
#             16 just under it, 8 zips of 30,000 members (27,000 of them
#             empty and deflated), 4 .tar.gz files of 30,000 members, about
#             560 MB; one archive of each kind holds the EICAR test file as a
#             member, which q8scan must report as "<archive>/<member>".
#             (bench/corpus.py makes them.)
#   signatures per corpus: the EICAR test string as pattern 0, 100,000 random
#             16-byte patterns and 100,000 MD5 signatures (random ones, and
#             those of planted files); the same signatures to clamscan as .ndb
#             and .hdb, the EICAR string alone to grep -rlF -f.
#   planted   148 files per corpus each hold one signature: the EICAR string
#             inside a larger file, a pattern as the first bytes, as the last
#             bytes, inside, across 64 KiB, 96 KiB, 128 KiB, 256 KiB, 512 KiB
#             and 1 MiB (where readers' blocks end), patterns holding NUL bytes,
#             and whole files whose MD5 and size are signatures. Only files no
#             scanner reads as an archive are planted in.
#   checks    every run of every tool: q8scan (read-ahead helpers as
#             configured by default), q8scan with the helpers off and clamscan
#             report exactly the planted files with the planted signature's
#             name and no other file; grep reports exactly the files holding
#             the EICAR string. A run that misses one, names it wrongly or
#             reports another file fails the bench at once, as does an exit
#             status other than the tool's "found" status.
#   timing    /usr/bin/time around each run (wall, user + system CPU, peak
#             resident memory), every command pinned to the same processors,
#             the tools run in turn in an order that rotates from round to
#             round; medians of the counted runs, and for the ratios the
#             median of each round's ratio. Throughput is corpus bytes over the
#             whole run's wall time, start-up included. clamscan and grep scan
#             on one thread; q8scan's engine may read files ahead of its walk
#             on helper threads. clamscan keeps its temporary files in a folder
#             of its own (--tempdir).
#   start-up  q8scan over an empty folder with the compiled signature data in
#             place, in the same rotation.
#   memory    the largest peak resident set of the q8scan runs over the corpus.
# Targets (usr corpus): clamscan >= 20x q8scan's wall time, q8scan <= 1.5x the
# one-pattern grep's, q8scan's CPU time <= 1.2x that with the helpers off,
# start-up <= 0.15 s, peak memory <= 120 MB; with BENCH_BEFORE, q8scan's wall
# time <= 1.1x the build before's, the median of each round's ratio, on every
# corpus. The load of the machine at the start and the end is printed with the
# figures.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/scan_throughput.py" "$@"
