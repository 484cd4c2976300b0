// velmo-sql's core: splitting SQL text into complete statements and running them against a
// database, printing rows as values joined by "|" (NULL as an empty field). A library so that
// its tests can drive it in-process as well as through the executable.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct velmo;

namespace velmo_sqlshell {

// Splits text into statements at each ";" token (a ";" inside a quoted string or a comment does
// not end one). Each complete statement keeps its ";". Returns the text after the last complete
// statement (an unfinished statement, or only white space) in *pRest.
std::vector<std::string> SplitStatements(const std::string& text, std::string* pRest);

// True when text holds nothing but white space and comments.
bool IsBlank(const std::string& text);

struct Options {
  bool header = false;  // print the column names before the first row of each statement
  bool bail = false;    // stop at the first failing statement
};

// Runs one statement (or several) on db, writing rows to out and the message of a failure, as
// "velmo-sql: <message>", to err. Returns the result code.
int RunStatement(velmo* db, const std::string& sql, const Options& options, FILE* out, FILE* err);

// The whole tool: argv as given to main. Returns the exit status.
int Main(int argc, char** argv, FILE* in, FILE* out, FILE* err);

}  // namespace velmo_sqlshell
