// velmo-eval: measures the catalogue on a labelled corpus of real binaries, as a scan would see
// them: every entry is applied with the scanner's own matcher (probe) and its share is the
// scanner's own rounded-up percentage (report). It prints, per algorithm and in total:
//   - labelled pairs: (file, algorithm the file holds), found when an entry naming that algorithm
//     reaches 50%;
//   - chance firing: entries at 25% or more on files that hold no cryptography, for an algorithm
//     the file does not hold;
//   - wrong family: entries at 50% or more for an algorithm the file does not hold.
// With --programs DIR..., it also scans every regular file of those folders (the same file once)
// and lists the entries that reach 50% on most of them, with the programs they fire on.
//
//   velmo-eval --root DIR --labels FILE --entries FILE [--programs DIR...]
//
// labels: "path<TAB>algorithms<TAB>reason" per file, the path relative to --root, the algorithms
// comma-separated or "-". entries: "entry name<TAB>algorithms" for every catalogue entry, and one
// line "!noncrypto<TAB>algorithms" naming the algorithms that are not cryptography, and one line
// "!planned<TAB>algorithms" naming those that may be labelled before any entry stands for them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "probe.h"
#include "report.h"

namespace {

using Names = std::set<std::string>;

struct LabelledFile {
  std::string zPath;  // relative to the corpus root
  Names algs;
};

struct Options {
  std::string root, labels, entries;
  std::vector<std::string> programs;
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

Names SplitNames(const std::string& text) {
  Names out;
  if (text == "-") return out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string name =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) out.insert(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Lines that are neither empty nor comments, split at tabs; false when the file cannot be read.
bool ReadTable(const std::string& path, std::vector<std::vector<std::string>>* pRows) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    pRows->push_back(SplitTabs(line));
  }
  return true;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* pData) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  pData->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
    pData->insert(pData->end(), chunk, chunk + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The scanner's share of each entry that fires on the file, by entry index.
std::map<size_t, int> Shares(const SigCatalogue& cat, const std::vector<uint8_t>& data) {
  std::map<size_t, int> out;
  for (const SigFiring& f : velmoSigFire(cat, data.data(), data.size())) {
    size_t i = size_t(f.pEntry - cat.aEntry.data());
    out[i] = velmoReportPercent(int32_t(f.nHit), int32_t(f.pEntry->aValue.size()));
  }
  return out;
}

bool Intersects(const Names& a, const Names& b) {
  for (const std::string& x : a) {
    if (b.count(x)) return true;
  }
  return false;
}

struct AlgFigures {
  int nPair = 0, nFound = 0, nWrong = 0, nChance = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: velmo-eval --root DIR --labels FILE --entries FILE [--programs DIR...]\n");
  return 2;
}

// Every regular file under the folders (not descending), each file once even when linked.
std::vector<std::string> ListPrograms(const std::vector<std::string>& aDir) {
  std::vector<std::string> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& dir : aDir) {
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--programs") {
      while (i + 1 < argc && argv[i + 1][0] != '-') opt.programs.push_back(argv[++i]);
    } else if (i + 1 < argc && (a == "--root" || a == "--labels" || a == "--entries")) {
      (a == "--root" ? opt.root : a == "--labels" ? opt.labels : opt.entries) = argv[++i];
    } else {
      return Usage();
    }
  }
  if (opt.root.empty() || opt.labels.empty() || opt.entries.empty()) return Usage();

  SigCatalogue cat = velmoSigBuildCatalogue();
  std::vector<std::vector<std::string>> rows;
  if (!ReadTable(opt.entries, &rows)) {
    std::fprintf(stderr, "velmo-eval: cannot read %s\n", opt.entries.c_str());
    return 1;
  }
  std::map<std::string, Names> entryAlgs;
  Names nonCrypto, planned;
  for (const auto& r : rows) {
    if (r.size() != 2) {
      std::fprintf(stderr, "velmo-eval: bad line in %s: %s\n", opt.entries.c_str(), r[0].c_str());
      return 1;
    }
    if (r[0] == "!noncrypto") {
      nonCrypto = SplitNames(r[1]);
    } else if (r[0] == "!planned") {
      planned = SplitNames(r[1]);
    } else {
      entryAlgs[r[0]] = SplitNames(r[1]);
    }
  }
  std::vector<Names> aEntryAlgs;
  Names known = planned;
  for (const SigEntry& e : cat.aEntry) {
    auto it = entryAlgs.find(e.zName);
    if (it == entryAlgs.end()) {
      std::fprintf(stderr, "velmo-eval: entry \"%s\" is missing from %s\n", e.zName,
                   opt.entries.c_str());
      return 1;
    }
    aEntryAlgs.push_back(it->second);
    known.insert(it->second.begin(), it->second.end());
  }

  rows.clear();
  if (!ReadTable(opt.labels, &rows)) {
    std::fprintf(stderr, "velmo-eval: cannot read %s\n", opt.labels.c_str());
    return 1;
  }
  std::vector<LabelledFile> files;
  for (const auto& r : rows) {
    if (r.size() != 3) {
      std::fprintf(stderr, "velmo-eval: bad line in %s: %s\n", opt.labels.c_str(), r[0].c_str());
      return 1;
    }
    LabelledFile f{r[0], SplitNames(r[1])};
    for (const std::string& a : f.algs) {
      if (!known.count(a)) {
        std::fprintf(stderr, "velmo-eval: %s: no entry stands for \"%s\"\n", r[0].c_str(),
                     a.c_str());
        return 1;
      }
    }
    files.push_back(f);
  }

  std::map<std::string, AlgFigures> figures;
  for (const std::string& a : known) figures[a];
  std::vector<std::string> missed, wrong, chance;
  int nNoCrypto = 0;
  char line[512];
  for (const LabelledFile& f : files) {
    std::vector<uint8_t> data;
    if (!ReadFile(opt.root + "/" + f.zPath, &data)) {
      std::fprintf(stderr, "velmo-eval: cannot read %s/%s\n", opt.root.c_str(), f.zPath.c_str());
      return 1;
    }
    std::map<size_t, int> share = Shares(cat, data);
    bool noCrypto = true;
    for (const std::string& a : f.algs) noCrypto = noCrypto && nonCrypto.count(a);
    nNoCrypto += noCrypto;
    for (const std::string& a : f.algs) {
      int best = 0;
      for (const auto& [i, p] : share) {
        if (aEntryAlgs[i].count(a)) best = std::max(best, p);
      }
      figures[a].nPair++;
      if (best >= 50) {
        figures[a].nFound++;
      } else {
        std::snprintf(line, sizeof(line), "  %s: %s, best %d%%\n", f.zPath.c_str(), a.c_str(),
                      best);
        missed.push_back(line);
      }
    }
    for (const auto& [i, p] : share) {
      const Names& algs = aEntryAlgs[i];
      if (Intersects(algs, f.algs)) continue;
      if (p >= 50) {
        for (const std::string& a : algs) figures[a].nWrong++;
        std::snprintf(line, sizeof(line), "  %s: %s - %d%%\n", f.zPath.c_str(), cat.aEntry[i].zName,
                      p);
        wrong.push_back(line);
      }
      if (noCrypto && p >= 25) {
        for (const std::string& a : algs) figures[a].nChance++;
        std::snprintf(line, sizeof(line), "  %s: %s - %d%%\n", f.zPath.c_str(), cat.aEntry[i].zName,
                      p);
        chance.push_back(line);
      }
    }
  }

  // An entry standing for several algorithms counts once per algorithm in the per-algorithm
  // columns; the totals count each firing once.
  std::printf("corpus: %zu files, %d of them without cryptography\n\n", files.size(), nNoCrypto);
  std::printf("%-16s %6s %6s %6s %6s\n", "algorithm", "pairs", "found", "wrong", "chance");
  AlgFigures total;
  for (const auto& [a, fig] : figures) {
    if (fig.nPair == 0 && fig.nWrong == 0 && fig.nChance == 0) continue;
    std::printf("%-16s %6d %6d %6d %6d%s\n", a.c_str(), fig.nPair, fig.nFound, fig.nWrong,
                fig.nChance, nonCrypto.count(a) ? "  (not cryptography)" : "");
    total.nPair += fig.nPair;
    total.nFound += fig.nFound;
  }
  std::printf("\ntotal: %d of %d labelled pairs found at >= 50%% (%.1f%%)\n", total.nFound,
              total.nPair, total.nPair ? 100.0 * total.nFound / total.nPair : 0.0);
  std::printf("total: %zu entries at >= 25%% on files without cryptography\n", chance.size());
  std::printf("total: %zu entries at >= 50%% for an algorithm the file does not hold\n",
              wrong.size());
  std::printf("\nlabelled pairs not found:\n");
  for (const std::string& s : missed) std::fputs(s.c_str(), stdout);
  std::printf("\nentries at >= 25%% on files without cryptography:\n");
  for (const std::string& s : chance) std::fputs(s.c_str(), stdout);
  std::printf("\nentries at >= 50%% for an algorithm the file does not hold:\n");
  for (const std::string& s : wrong) std::fputs(s.c_str(), stdout);

  if (opt.programs.empty()) return 0;
  std::vector<std::string> programs = ListPrograms(opt.programs);
  std::vector<std::vector<std::string>> at50(cat.aEntry.size());
  std::vector<int> at25(cat.aEntry.size());
  for (const std::string& path : programs) {
    std::vector<uint8_t> data;
    if (!ReadFile(path, &data)) continue;
    for (const auto& [i, p] : Shares(cat, data)) {
      if (p >= 50) at50[i].push_back(path);
      if (p >= 25) at25[i]++;
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < cat.aEntry.size(); i++) {
    if (at25[i] > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return at50[a].size() != at50[b].size() ? at50[a].size() > at50[b].size() : at25[a] > at25[b];
  });
  std::printf("\nprograms: %zu files in", programs.size());
  for (const std::string& d : opt.programs) std::printf(" %s", d.c_str());
  std::printf("\n%6s %6s  entry: programs at >= 50%%\n", ">=50%", ">=25%");
  for (size_t i : order) {
    std::printf("%6zu %6d  %s", at50[i].size(), at25[i], cat.aEntry[i].zName);
    for (size_t k = 0; k < at50[i].size(); k++) {
      if (k == 60) {
        std::printf(" ... (%zu more)", at50[i].size() - 60);
        break;
      }
      std::printf("%s %s", k ? "," : ":", at50[i][k].c_str());
    }
    std::printf("\n");
  }
  return 0;
}
