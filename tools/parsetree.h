// parsetree: the derivation tree of SQL text, for the velmo-parsetree developer tool and the
// grammar's tests.
//
// It scans the text and feeds its tokens to the parser engine the way the statement run loop
// does (white space and comments dropped, a final ";" and the end of input fed at the end), with
// an observer on the engine that mirrors its stack as text. The grammar's actions run as usual
// (trees are built and freed); statements are not compiled: a hook accepts them. A tool: it uses
// the standard library freely and is never linked into the engine.
#pragma once

#include <string>

namespace velmo_parsetree {

// The derivation of the whole text as "(R child child ...)": R is the rule number, an empty rule
// prints as "(R)" and a terminal as its symbol name. On an error, false and the message the run
// loop gives, such as `near "2": syntax error` or `unrecognized token: "#"`.
bool DerivationTree(const std::string& sql, std::string* out);

}  // namespace velmo_parsetree
