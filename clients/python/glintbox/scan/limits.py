"""The limits of a scan's decoding: how many processes decode, how far ahead
of glintbox, and the memory and time each photo may take."""
import os

# Photos decoded ahead of glintbox, and the processes decoding them. On the
# 2-core machine the scan of 264 photos took as long as glintbox alone on the
# same frames (decoding is hidden); 1 and 2 decoders were within the noise there.
DECODE_PROCESSES = min(2, os.cpu_count() or 1)
DECODE_AHEAD = 4
# Each decoding process's address space. 1024 MiB: two of them (2 GiB) and
# glintbox at the largest canvas (0.8 GB) fit a 4 GiB job. A 12-megapixel
# phone JPEG takes under 100 MB, a PNG of Pillow's largest size (179 million
# pixels) 0.73 GB; Python with Pillow takes 30 MB before any photo.
DEFAULT_DECODE_MEMORY_MIB = 1024
LEAST_DECODE_MEMORY_MIB = 64
# The most an address-space ceiling can be: setrlimit takes a signed 64-bit
# count of bytes (a larger "no limit" such as 99999999999999 MiB cannot be set).
MOST_DECODE_MEMORY_MIB = ((1 << 63) - 1) >> 20
# The slowest photos measured took 7.7 s (a 179-megapixel WebP) and 6.0 s
# (PNG); a minute leaves room for a slow or busy machine and still bounds a
# photo that never ends (a read that hangs).
DEFAULT_DECODE_SECONDS = 60
# A decoding process's start (Python and Pillow load in 0.1-0.3 s) is not
# counted in its first photo's time; one that is not ready after this is not.
DECODER_START_SECONDS = 30
# How often a decoding wait looks at a stop request (Ctrl-C, SIGTERM).
STOP_CHECK_SECONDS = 0.1
