// velmo-mkbase's core: the signature base made through the engine's own SQL from the signature
// catalogue and a user's extra signature files. A library so that tests drive it in-process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo_mkbase {

struct Algorithm {
  std::string name;
  std::vector<uint32_t> values;  // in SEQ order, no duplicates
};

// Reads extra signature files (lines NAME<TAB>SEQ<TAB>0xhhhhhhhh, as velmo-sigs prints them;
// empty lines and lines starting with "#" are skipped) and merges them into algs: a name already
// present gains the new constants, a new name becomes a new algorithm, in SEQ order. False with
// "FILE:LINE: reason" in *pError for the first malformed line or an unreadable file; algs is
// then unchanged.
bool MergeExtraFiles(const std::vector<std::string>& files, std::vector<Algorithm>* algs,
                     std::string* pError);

// The catalogue's entries as algorithms, in report order.
std::vector<Algorithm> CatalogueAlgorithms();

// Writes the base for algs to outPath: a temporary file beside it is filled through SQL and
// renamed into place, so outPath is never seen half written. False with *pError on failure
// (outPath is then untouched).
bool WriteBase(const std::string& outPath, const std::vector<Algorithm>& algs, std::string* pError);

// The whole tool; returns the exit status (0, 1 on failure, 2 on a usage error).
int Main(int argc, char** argv);

}  // namespace velmo_mkbase
