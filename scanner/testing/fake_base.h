// fake_base: a test double of the engine's six calls, over an in-memory signature base, for the
// scanner's tests only.
//
// The base holds ALG rows (ID, NAME, Q) in their natural order and SIG rows (ID, VAL, SEQ), all as
// text (a missing value is SQL NULL). The double understands exactly the five statements the
// scanner sends, with "%d" formats, runs them against the rows, delivers result rows through the
// row callback and lets callbacks run further statements (nesting). Any other text fails with
// VELMO_LOGIC. A test can make any statement fail, and reads back every call in order with the
// nesting depth at which it was made, plus a list of misuses (a call on a closed connection, an
// unexpected argument, a table never released).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo_fake {

using Text = std::optional<std::string>;

struct AlgRow {
  Text id;
  Text name;
  int q = 0;
};

struct SigRow {
  Text id;
  Text val;
  Text seq;
};

struct Call {
  std::string what;  // "connect", "run", "run_fmt", "get_table", "release_table", "disconnect"
  std::string text;  // the formatted statement; the path for "connect"
  int depth = 0;     // statements still running when the call was made
  int rc = 0;        // the code returned (connect: 0, or VELMO_OPEN_FAILED when it gave null)
};

struct Base {
  // Set up by the test.
  bool connectFails = false;  // velmo_connect returns null (set by VELMO_FAKE_CONNECT_FAILS=1)
  bool hasAlg = true;         // without it every statement naming ALG fails
  bool hasSig = true;         // likewise for SIG
  std::vector<AlgRow> alg;
  std::vector<SigRow> sig;
  std::function<int(const std::string& text)> failWith;  // nonzero: that statement fails so
  std::optional<std::vector<Text>> countAnswer;          // replaces the count query's rows
  // Recorded.
  std::vector<Call> calls;
  std::vector<std::string> problems;
  int depth = 0;
  int openConnections = 0;
  int openTables = 0;
};

// The process's one fake base.
Base& TheBase();

// Starts a fresh base: both tables present and empty, nothing failing, nothing recorded.
void Reset();

// The texts of the statements run so far ("run", "run_fmt" and "get_table" calls), in order.
std::vector<std::string> Statements();

// The calls whose text starts with `prefix`.
std::vector<Call> CallsStartingWith(const std::string& prefix);

}  // namespace velmo_fake
