// The tool's entry point: velmo FILE prints which cryptographic algorithms FILE probably contains.
// Finds its own path (which locates the signature base), runs the scan and exits with its status.
#include <cstdio>

#include "scan.h"

int main(int argc, char** argv) {
  char* zExe = nullptr;
  // Without /proc the path typed on the command line is the best guess at the executable's.
  const char* zPath = nullptr;
  if (velmoScanReadLink("/proc/self/exe", &zExe) == VELMO_OK) {
    zPath = zExe;
  } else if (argc > 0) {
    zPath = argv[0];
  }
  int status = velmoScanRun(argc, argv, zPath, stdout);
  velmoScanFree(zExe);
  return status;
}
