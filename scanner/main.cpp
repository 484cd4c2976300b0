// The tool's entry point: velmo FILE prints which cryptographic algorithms FILE probably contains.
// Finds its own path (which locates the signature base), prepares the heap for the scan, runs the
// scan and exits with its status.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "scan.h"

// The engine's work in a scan (the base's pages in the page cache, the sort of every signature
// row) takes a few times the base's size in many small blocks. Where a page fault is dear (on a
// virtual machine it costs more than writing the page several times over), faulting each fresh
// page of the heap in on its own makes up a large part of a scan of a small file: the heap is
// grown once by about what the scan needs and mapped in with one call instead. Large pages are not
// asked for: where the system compacts memory to find them, that stalls more than it saves.
// The pages are mapped in by a thread of their own while the scan starts (the second core is idle
// until the index is begun); a page the scan reaches first it simply maps in itself. Nothing
// changes where the system cannot do it.
#if defined(M_MMAP_THRESHOLD) && defined(MADV_POPULATE_WRITE)
static uintptr_t heapFrom, heapTo;  // the heap's pages to map in, set before the thread starts

static void* populateHeap(void*) {
  madvise(reinterpret_cast<void*>(heapFrom), heapTo - heapFrom, MADV_POPULATE_WRITE);
  return nullptr;
}
#endif

static void prepareHeap(const char* zExe) {
#if defined(M_MMAP_THRESHOLD) && defined(MADV_POPULATE_WRITE)
  char* zBase = nullptr;
  struct stat st;
  if (zExe == nullptr || velmoScanBasePath(zExe, &zBase) != VELMO_OK) return;
  bool known = stat(zBase, &st) == 0 && S_ISREG(st.st_mode);
  velmoScanFree(zBase);
  if (!known) return;
  const int64_t kMost = int64_t(32) << 20;  // the largest block malloc may take from the heap
  size_t n = size_t(std::min<int64_t>(kMost, 3 * int64_t(st.st_size) + (int64_t(1) << 20)));
  // Blocks of up to n bytes come from the heap, and freeing never hands the heap back.
  if (mallopt(M_MMAP_THRESHOLD, int(n)) == 0 || mallopt(M_TRIM_THRESHOLD, int(2 * n)) == 0) {
    return;
  }
  void* pBlock = malloc(n - 4096);  // grows the heap by about n
  if (pBlock == nullptr) return;
  const uintptr_t kPage = 4096;
  uintptr_t from = (reinterpret_cast<uintptr_t>(pBlock) + kPage - 1) & ~(kPage - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(sbrk(0));
  free(pBlock);
  // Only when the block lay at the heap's end (malloc may have had to map it apart).
  if (to <= from || to - from > 2 * n) return;
  heapFrom = from;
  heapTo = to;
  // The thread is never joined: it ends with the process.
  pthread_t thread;
  if (velmoScanStartThread(&thread, populateHeap, nullptr)) {
    pthread_detach(thread);
  } else {
    populateHeap(nullptr);
  }
#else
  (void)zExe;
#endif
}

int main(int argc, char** argv) {
  char* zExe = nullptr;
  // Without /proc the path typed on the command line is the best guess at the executable's.
  const char* zPath = nullptr;
  if (velmoScanReadLink("/proc/self/exe", &zExe) == VELMO_OK) {
    zPath = zExe;
  } else if (argc > 0) {
    zPath = argv[0];
  }
  prepareHeap(zPath);
  int status = velmoScanRun(argc, argv, zPath, stdout);
  velmoScanFree(zExe);
  return status;
}
