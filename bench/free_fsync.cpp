// A preload library for the push-storm benchmark only: fsync and fdatasync return at once, so
// a service run with it in LD_PRELOAD shows what its stores cost without the disk's flushes.
// Nothing links it; it is loaded only where a benchmark asks for it.
extern "C" int fsync(int) {
  return 0;
}

extern "C" int fdatasync(int) {
  return 0;
}
