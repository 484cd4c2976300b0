// Tests of the run loop and the instructions: arithmetic, comparison and text tables, row
// delivery with LIMIT and OFFSET, every error exit with its message, cursors over real B-trees,
// indices, cookies, the settlement of a failed run's transaction, aggregates and functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vm_test_util.h"

namespace {

using vm_test::Ins;
using vm_test::Row;
using vm_test::Rows;
using Value = std::optional<std::string>;

// The helpers I, S and Null push one operand each, so a program reads in stack order: the last one
// written is on top. In the programs below p1, p2 and p3 follow the opcode, and a jump's p2 is an
// absolute address counted from 0, so inserting an instruction shifts the targets behind it.
Ins I(int v) {
  return {OP_Integer, v};
}
// The text travels in p3. Programs that need a text made by the machine itself, not one borrowed
// from the instruction, follow this with a one-operand OP_Concat; OP_SortPut, for one, refuses
// borrowed texts.
Ins S(const char* z) {
  return {OP_String, 0, 0, z};
}
// OP_String without a p3 pushes NULL, which is not the same operand as S(""): OP_IsNull jumps on
// this one and OP_NotNull on the empty text, although the comparison instructions treat the two as
// equal.
Ins Null() {
  return {OP_String};
}

// Most tests hand a program to Run, which reports code, rows and message, or to Eval, which gives
// back one value as text. Tests that change the database then read the record numbers back with a
// separate program, so they check what a later run sees.
class VmExecTest : public vm_test::VmFixture {
 protected:
  // Record numbers of the table at root, in order, with their data.
  std::vector<std::pair<int, std::string>> Scan(int root) {
    Rows rows;
    std::string msg;
    int rc = Run({{OP_Open, 0, root},
                  {OP_Rewind, 0, 6},
                  {OP_Recno, 0},
                  {OP_Column, 0, 0},  // the test tables hold plain texts: field 0 of "dN" is NULL
                  {OP_Pop, 1},
                  {OP_Callback, 1},
                  {OP_Noop}},
                 &rows, &msg);
    EXPECT_RC(VELMO_OK, rc) << msg;
    std::vector<std::pair<int, std::string>> out;
    for (const Row& r : rows.rows) out.push_back({atoi(r[0]->c_str()), ""});
    return out;
  }

  // Rewind jumps to the Noop at 5 when the table is empty, so the result is then an empty vector;
  // otherwise Next goes back to 2 until the entries run out. No OP_Column is used, because the
  // plain texts stored by MakeTable do not decode as records and would end the run with an error.
  std::vector<int> Recnos(int root) {
    Rows rows;
    std::string msg;
    EXPECT_RC(VELMO_OK, Run({{OP_Open, 0, root},
                             {OP_Rewind, 0, 5},
                             {OP_Recno, 0},
                             {OP_Callback, 1},
                             {OP_Next, 0, 2},
                             {OP_Noop}},
                            &rows, &msg))
        << msg;
    std::vector<int> out;
    for (const Row& r : rows.rows) out.push_back(atoi(r[0]->c_str()));
    return out;
  }

  // Runs prog and expects it to fail with rc and exactly msg.
  void ExpectError(const std::vector<Ins>& prog, int rc, const std::string& msg) {
    std::string got;
    EXPECT_RC(rc, Run(prog, nullptr, &got));
    EXPECT_EQ(got, msg);
  }
};

// ---------------------------------------------------------------------------------------------
// Arithmetic, comparison, text

struct ValueCase {
  const char* name;
  std::vector<Ins> prog;
  // std::nullopt stands for an SQL NULL result, as from a division by 0, and differs from "",
  // which OP_Concat of no operands gives.
  Value result;
};

// For subtract, divide and remainder the first value pushed is the left operand: 10 then 4 gives
// 6. The shifts are the other way round, with the count pushed first and the value on top, so
// I(3), I(1) under OP_ShiftLeft is 1 << 3 = 8.
TEST_F(VmExecTest, ArithmeticTable) {
  // Integer results wrap at 32 bits instead of failing: 65536 * 65536 is 2^32, which leaves 0.
  // Shift counts are taken modulo 32, so a count of 33 shifts by 1. The remainder works on integer
  // parts, so 7.5 % 2 is 7 % 2 = 1, while a divisor of 0.5 becomes 0 and gives NULL.
  std::vector<ValueCase> cases = {
      {"int add", {I(2), I(3), {OP_Add}}, "5"},
      {"int and text add as reals", {I(2), S("3"), {OP_Add}}, "5"},
      {"NULL counts as 0", {Null(), I(1), {OP_Add}}, "1"},
      {"subtract NOS - TOS", {I(10), I(4), {OP_Subtract}}, "6"},
      {"multiply", {I(6), I(7), {OP_Multiply}}, "42"},
      {"int divide truncates", {I(7), I(2), {OP_Divide}}, "3"},
      {"negative divide truncates", {I(-7), I(2), {OP_Divide}}, "-3"},
      {"real divide", {S("7.0"), I(2), {OP_Divide}}, "3.5"},
      {"divide by 0", {I(7), I(0), {OP_Divide}}, std::nullopt},
      {"real divide by 0", {S("7.5"), S("0"), {OP_Divide}}, std::nullopt},
      {"remainder sign of b", {I(-7), I(2), {OP_Remainder}}, "-1"},
      {"real remainder of integer parts", {S("7.5"), I(2), {OP_Remainder}}, "1"},
      {"remainder by 0", {I(5), I(0), {OP_Remainder}}, std::nullopt},
      {"real remainder by 0.5", {I(5), S("0.5"), {OP_Remainder}}, std::nullopt},
      {"INT_MIN / -1 wraps", {I(INT32_MIN), I(-1), {OP_Divide}}, "-2147483648"},
      {"INT_MIN % -1 is 0", {I(INT32_MIN), I(-1), {OP_Remainder}}, "0"},
      {"add wraps", {I(INT32_MAX), I(1), {OP_Add}}, "-2147483648"},
      {"subtract wraps", {I(INT32_MIN), I(1), {OP_Subtract}}, "2147483647"},
      {"multiply wraps", {I(65536), I(65536), {OP_Multiply}}, "0"},
      {"shift left", {I(3), I(1), {OP_ShiftLeft}}, "8"},
      {"shift count mod 32", {I(33), I(1), {OP_ShiftLeft}}, "2"},
      {"shift into the sign", {I(31), I(1), {OP_ShiftLeft}}, "-2147483648"},
      {"negative shift left", {I(1), I(-1), {OP_ShiftLeft}}, "-2"},
      {"arithmetic shift right", {I(1), I(-8), {OP_ShiftRight}}, "-4"},
      {"shift right by 31", {I(31), I(-1), {OP_ShiftRight}}, "-1"},
      {"shift right count mod 32", {I(32), I(8), {OP_ShiftRight}}, "8"},
      {"bit and", {I(12), I(10), {OP_BitAnd}}, "8"},
      {"bit or", {I(12), I(10), {OP_BitOr}}, "14"},
      {"bit not", {I(0), {OP_BitNot}}, "-1"},
      {"abs of int", {I(-4), {OP_AbsValue}}, "4"},
      {"abs of INT_MIN wraps", {I(INT32_MIN), {OP_AbsValue}}, "-2147483648"},
      {"abs of text", {S("-2.5"), {OP_AbsValue}}, "2.5"},
      {"negative int", {I(5), {OP_Negative}}, "-5"},
      {"negative INT_MIN wraps", {I(INT32_MIN), {OP_Negative}}, "-2147483648"},
      {"negative text", {S("1.5"), {OP_Negative}}, "-1.5"},
      {"add immediate", {S("3"), {OP_AddImm, 5}}, "8"},
      {"add immediate wraps", {I(INT32_MAX), {OP_AddImm, 1}}, "-2147483648"},
      {"and", {I(1), I(0), {OP_And}}, "0"},
      {"or", {I(0), S("3"), {OP_Or}}, "1"},
      {"not", {I(0), {OP_Not}}, "1"},
      {"not of nonzero", {I(5), {OP_Not}}, "0"},
      {"concat with NULL", {S("a"), Null(), S("b"), {OP_Concat, 3, 0, ","}}, "a,,b"},
      {"concat numbers", {I(1), I(2), {OP_Concat, 2}}, "12"},
      {"concat none", {{OP_Concat, 0}}, ""},
      {"incr key: the last byte, here the NUL", {S("ab"), {OP_IncrKey}}, std::string("ab\x01")},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a program of its own, so no stack content or memory cell carries over from one
    // row to the next.
    EXPECT_EQ(Eval(c.prog), c.result);
  }
}

TEST_F(VmExecTest, ConcatKeepsItsOperandsWithP2) {
  Rows rows;
  // With p2 set, OP_Concat pushes its result on top of the operands instead of replacing them. The
  // stack is then "x", 7, "x-7", and OP_Callback with p1 = 3 delivers all of them, the lowest
  // first.
  ASSERT_RC(VELMO_OK, Run({S("x"), I(7), {OP_Concat, 2, 1, "-"}, {OP_Callback, 3}}, &rows));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], (Row{"x", "7", "x-7"}));
}

TEST_F(VmExecTest, ComparisonTable) {
  struct Case {
    const char* name;
    // b is pushed before a, and the opcode asks whether b stands in that relation to a: I(4), I(3)
    // with OP_Gt jumps. The order matters for every case here that is not symmetric.
    Ins b;
    Ins a;
    int opcode;
    // Two operands that both look like numbers compare by value, so "9" is below "10" although its
    // first byte is greater. The overflow case guards against comparing by subtraction: 2000000000
    // - (-2000000000) wraps to -294967296 in 32 bits and would wrongly look like "less".
    bool jumps;
  } cases[] = {
      {"int < text integer", I(9), S("10"), OP_Lt, true},
      {"text < text by value", S("9"), S("10"), OP_Lt, true},
      {"texts by bytes", S("abc"), S("abd"), OP_Lt, true},
      {"no overflow", I(2000000000), I(-2000000000), OP_Lt, false},
      {"le equal", I(3), I(3), OP_Le, true},
      {"gt", I(4), I(3), OP_Gt, true},
      {"ge", I(2), I(3), OP_Ge, false},
      {"eq int and padded text", I(5), S("05"), OP_Eq, true},
      {"5 and 5.0", I(5), S("5.0"), OP_Ne, false},
      {"NULL is the empty text", Null(), S(""), OP_Eq, true},
      {"NULL and NULL", Null(), Null(), OP_Eq, true},
      {"NULL below a text", Null(), S("a"), OP_Lt, true},
      {"ne", S("a"), S("b"), OP_Ne, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison sits at address 2. If it jumps it lands on 5, which pushes 1; if not, it
    // falls through to push 0, and the Goto skips to 6, behind the last instruction written here.
    // The value left on the stack therefore tells which way it went.
    EXPECT_EQ(Eval({c.b, c.a, {c.opcode, 0, 5}, I(0), {OP_Goto, 0, 6}, I(1)}), c.jumps ? "1" : "0");
  }
  // The one-operand tests use the same layout one address earlier: the jump goes to 4 and the Goto
  // to 5. For OP_If the text "7" counts as true, and "x", which is no number, as false.
  EXPECT_EQ(Eval({Null(), {OP_IsNull, 0, 4}, I(0), {OP_Goto, 0, 5}, I(1)}), "1");
  EXPECT_EQ(Eval({S(""), {OP_NotNull, 0, 4}, I(0), {OP_Goto, 0, 5}, I(1)}), "1");
  EXPECT_EQ(Eval({S("7"), {OP_If, 0, 4}, I(0), {OP_Goto, 0, 5}, I(1)}), "1");
  EXPECT_EQ(Eval({S("x"), {OP_If, 0, 4}, I(0), {OP_Goto, 0, 5}, I(1)}), "0");
}

TEST_F(VmExecTest, MustBeIntTable) {
  struct Case {
    const char* name;
    std::vector<Ins> value;
    // The cases separate values that convert without loss from those that do not: 6.0 / 2 is the
    // real 3.0 and becomes 3, while 7.0 / 2 is 3.5 and jumps. The empty text becomes 0, but NULL
    // jumps.
    Value result;  // "jumped" when it jumps
  } cases[] = {
      {"text 12", {S("12")}, "12"},
      {"text 12a", {S("12a")}, "jumped"},
      {"real 3.0", {S("6.0"), I(2), {OP_Divide}}, "3"},
      {"real 3.5", {S("7.0"), I(2), {OP_Divide}}, "jumped"},
      {"empty text", {S("")}, "0"},
      {"signed", {S("-45")}, "-45"},
      {"NULL", {Null()}, "jumped"},
      {"integer", {I(9)}, "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ins> prog = c.value;
    // The value takes n instructions, so MustBeInt is at n, Callback at n + 1, Halt at n + 2 and
    // the "jumped" text at n + 3. The target is computed because n differs between cases: 1 for a
    // constant, 3 for a quotient. The Halt keeps the converted value from running on into
    // "jumped".
    int n = static_cast<int>(prog.size());
    prog.push_back({OP_MustBeInt, 0, n + 3});
    prog.push_back({OP_Callback, 1});
    prog.push_back({OP_Halt});
    prog.push_back(S("jumped"));
    EXPECT_EQ(Eval(prog), c.result);
  }
  // A p2 of 0 means that there is no jump target, not a jump to address 0: the value that will not
  // convert then ends the run with a type mismatch.
  ExpectError({S("x"), {OP_MustBeInt}}, VELMO_TYPE_MISMATCH, "datatype mismatch");
}

TEST_F(VmExecTest, StackInstructions) {
  Rows rows;
  // OP_Pull with p1 = 2 takes the entry two below the top out of its place and puts it on top, and
  // the others close up: a, b, c becomes b, c, a.
  ASSERT_RC(VELMO_OK, Run({S("a"), S("b"), S("c"), {OP_Pull, 2}, {OP_Callback, 3}}, &rows));
  EXPECT_EQ(rows.rows[0], (Row{"b", "c", "a"}));
  rows.rows.clear();
  // OP_Push goes the other way: it pops the top and writes it over the entry p1 below it. With p1
  // = 1 the "c" replaces "b", which leaves a, c.
  ASSERT_RC(VELMO_OK, Run({S("a"), S("b"), S("c"), {OP_Push, 1}, {OP_Callback, 2}}, &rows));
  EXPECT_EQ(rows.rows[0], (Row{"a", "c"}));
  rows.rows.clear();
  // A long text duplicated, the source moved on top and popped: the copy stays valid.
  std::string big(100, 'q');
  // The stack goes from big, 1 to big, 1, copy by Dup, then to 1, copy, big by Pull, and Pop drops
  // the original. The row is read after that, so a copy still leaning on the popped entry's
  // storage would show up here.
  ASSERT_RC(VELMO_OK, Run({S(big.c_str()),
                           {OP_Concat, 1},
                           I(1),
                           {OP_Dup, 1, 1},
                           {OP_Pull, 2},
                           {OP_Pop, 1},
                           {OP_Callback, 2}},
                          &rows));
  EXPECT_EQ(rows.rows[0], (Row{"1", big}));
  rows.rows.clear();
  // Short texts moved by Pull and Push keep their own bytes.
  ASSERT_RC(VELMO_OK, Run({I(1),
                           I(2),
                           {OP_Concat, 2},
                           I(3),
                           {OP_Concat, 1},
                           S("s"),
                           {OP_Pull, 2},
                           {OP_Push, 1},
                           {OP_Callback, 2}},
                          &rows));
  EXPECT_EQ(rows.rows[0], (Row{"3", "12"}));
}

// Addresses 1 to 5 form the loop: copy the top, add 1, and go back to 1 while the new value is
// below 5000. Each pass leaves its number on the stack, so at the end 5000 is on top of 5001
// entries and the one 4990 below it is 10. Reading that deep entry shows that growing the stack
// kept its contents.
TEST_F(VmExecTest, DeepStackGrows) {
  // Pushes 0..5000 in a loop: the stack outgrows its first allocation many times.
  std::vector<Ins> prog = {I(0),    {OP_Dup, 0},   {OP_AddImm, 1},    {OP_Dup, 0},
                           I(5000), {OP_Lt, 0, 1}, {OP_Dup, 4990, 1}, {OP_Callback, 2}};
  Rows rows;
  ASSERT_RC(VELMO_OK, Run(prog, &rows));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], (Row{"5000", "10"}));
}

TEST_F(VmExecTest, MemoryCellsAndSets) {
  std::string big(80, 'm');
  Rows rows;
  // OP_MemStore pops the stored value when p2 is 1 and leaves it when p2 is 0, which is why
  // "short" stays at the bottom of the row. The long text loaded from cell 3 must stay intact on
  // the stack after that cell is overwritten with 9, and cells 0 and 3 must survive the growth to
  // cell 40.
  ASSERT_RC(VELMO_OK, Run({S(big.c_str()),
                           {OP_Concat, 1},
                           {OP_MemStore, 3, 1},
                           S("short"),
                           {OP_MemStore, 0, 0},
                           {OP_MemLoad, 3},
                           {OP_MemLoad, 0},
                           I(9),
                           {OP_MemStore, 3, 1},   // overwrites the heap text
                           {OP_MemStore, 40, 0},  // grows the cell array
                           {OP_MemLoad, 3},
                           {OP_MemLoad, 0},
                           {OP_Callback, 5}},
                          &rows));
  EXPECT_EQ(rows.rows[0], (Row{"short", big, "short", "9", "short"}));
  // Before any OP_MemStore there is no cell to load from, so even cell 0 is out of range and the
  // run fails instead of yielding NULL.
  ExpectError({{OP_MemLoad, 0}}, VELMO_FLAW, "illegal operation at 0");

  // OP_SetInsert takes its member from p3 when there is one and from the stack otherwise. The
  // integer 5 inserted that way is found again by the text "5", so members are compared in their
  // text form.
  EXPECT_EQ(
      Eval({{OP_SetInsert, 2, 0, "k"}, S("k"), {OP_SetFound, 2, 5}, I(0), {OP_Goto, 0, 6}, I(1)}),
      "1");
  EXPECT_EQ(
      Eval({I(5), {OP_SetInsert, 0}, S("5"), {OP_SetNotFound, 0, 6}, I(1), {OP_Goto, 0, 7}, I(0)}),
      "1");
  // A set outside the array never jumps.
  EXPECT_EQ(Eval({S("k"), {OP_SetNotFound, 9, 4}, I(1), {OP_Goto, 0, 5}, I(0)}), "1");
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST_F(VmExecTest, LimitAndOffsetLeaveThroughCallbackTarget) {
  // Three setup instructions occupy 0 to 2 and each of the five rows takes two, so the code after
  // the loop starts at 3 + 5 * 2 = 13. Any change to the setup or the row count has to change this
  // number as well.
  const int kExit = 13;
  std::vector<Ins> prog = {{OP_Limit, 2, 1}, {OP_ColumnCount, 1}, {OP_ColumnName, 0, 0, "n"}};
  for (int i = 1; i <= 5; i++) {
    prog.push_back(I(i));
    prog.push_back({OP_Callback, 1, kExit});
  }
  // The offset of 1 skips row 1, the limit of 2 lets 2 and 3 through, and row 4 leaves through the
  // callback's p2 without being delivered. The last OP_Callback has no target, and its "exit" row
  // still arrives although the limit is used up.
  prog.push_back(S("exit"));  // 13: after the row loop
  prog.push_back({OP_Callback, 1});
  Rows rows;
  ASSERT_RC(VELMO_OK, Run(prog, &rows));
  std::vector<std::string> got;
  for (const Row& r : rows.rows) got.push_back(*r[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"2", "3", "exit"}));
  EXPECT_EQ(rows.names, (std::vector<std::string>{"n"}));
}

TEST_F(VmExecTest, CallbackEndsTheRunWith4) {
  std::vector<Ins> prog;
  for (int i = 1; i <= 5; i++) {
    prog.push_back(I(i));
    prog.push_back({OP_Callback, 1});
  }
  Rows rows;
  // The collector asks to stop at its second row, so three of the five rows are never produced.
  // The code tells the caller that its own callback ended the run, which is why no message goes
  // with it.
  rows.stopAfter = 2;
  std::string msg;
  EXPECT_RC(VELMO_QUERY_ABORT, Run(prog, &rows, &msg));
  EXPECT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(msg, "");  // no message of the machine's
}

TEST_F(VmExecTest, NullCallbackOnlyWithoutRows) {
  Rows rows;
  // A query without rows still has to announce its column names, and OP_NullCallback makes that
  // one call. The second column was counted but not named, so its name is an empty text and not a
  // null pointer.
  ASSERT_RC(VELMO_OK,
            Run({{OP_ColumnCount, 2}, {OP_ColumnName, 0, 0, "a"}, {OP_NullCallback, 2}}, &rows));
  EXPECT_EQ(rows.nNullCalls, 1);
  EXPECT_EQ(rows.names, (std::vector<std::string>{"a", ""}));
  Rows more;
  // One row has been delivered before OP_NullCallback is reached, so the names are already known
  // to the caller and the instruction makes no call.
  ASSERT_RC(VELMO_OK,
            Run({{OP_ColumnCount, 1}, I(1), {OP_Callback, 1}, {OP_NullCallback, 1}}, &more));
  EXPECT_EQ(more.nNullCalls, 0);
  EXPECT_EQ(more.rows.size(), 1u);
  // More values than names: the missing names are empty texts.
  Rows wide;
  ASSERT_RC(VELMO_OK, Run({I(1), I(2), I(3), {OP_Callback, 3}}, &wide));
  EXPECT_EQ(wide.names, (std::vector<std::string>{"", "", ""}));
}

// ---------------------------------------------------------------------------------------------
// Error exits

TEST_F(VmExecTest, ErrorExitsWithTheirMessages) {
  // The number at the end of a message is the address of the instruction that failed, counted from
  // 0, so adding an instruction in front of it changes the expected text. The message says where a
  // malformed program stopped; the operand checks must come before the stack or an array is
  // touched.
  struct Case {
    const char* name;
    // For OP_SortPut the data lies below the key. In the sorted-data case the first SortPut at 4
    // is accepted, SortNext at 5 brings "abc" back and Dup doubles it, so at 7 the key is a text
    // that no SortMakeKey produced. A jump to the address just behind the last instruction is a
    // normal end; one further out or a negative one is an error.
    std::vector<Ins> prog;
    int rc;
    // OP_Halt passes its p1 on as the result even when it is no known code: 77 comes back as 77
    // with the general text "unknown error". Cases with VELMO_OK and "" are the accepted
    // neighbours of the failing ones.
    const char* msg;
  } cases[] = {
      {"too few", {I(1), {OP_Add}}, VELMO_FLAW, "too few operands on stack at 1"},
      {"too few for Callback",
       {I(1), {OP_Callback, 2}},
       VELMO_FLAW,
       "too few operands on stack at 1"},
      {"pop too many", {{OP_Pop, 1}}, VELMO_FLAW, "too few operands on stack at 0"},
      {"dup too deep", {I(1), {OP_Dup, 1}}, VELMO_FLAW, "too few operands on stack at 1"},
      {"memload out of range", {{OP_MemLoad, 0}}, VELMO_FLAW, "illegal operation at 0"},
      {"negative cursor", {{OP_Open, -1, 2}}, VELMO_FLAW, "illegal operation at 0"},
      {"huge cursor", {{OP_Open, 100000000, 2}}, VELMO_FLAW, "illegal operation at 0"},
      {"negative OpenTemp", {{OP_OpenTemp, -1}}, VELMO_FLAW, "illegal operation at 0"},
      {"negative memstore", {I(1), {OP_MemStore, -1}}, VELMO_FLAW, "illegal operation at 1"},
      {"IntegrityCk set", {{OP_IntegrityCk, 0}}, VELMO_FLAW, "illegal operation at 0"},
      {"AggInit cell",
       {{OP_AggReset, 0, 1}, {OP_AggInit, 0, 1}},
       VELMO_FLAW,
       "illegal operation at 1"},
      {"Function without FuncDef",
       {{OP_Function, 0, 0, "text"}},
       VELMO_FLAW,
       "illegal operation at 0"},
      {"Function null FuncDef", {{OP_Function, 0, 0}}, VELMO_FLAW, "illegal operation at 0"},
      {"SortPut of borrowed texts",
       {S("d"), S("+k"), {OP_SortPut}},
       VELMO_FLAW,
       "illegal operation at 2"},
      // The key check is skipped only for keys SortMakeKey made: sorted data taken back from the
      // sorter is an arena text too, and "abc" is no key.
      {"SortPut of sorted data as a key",
       {S("abc"),
        {OP_Concat, 1},
        S("k"),
        {OP_SortMakeKey, 0, 0, "+"},
        {OP_SortPut},
        {OP_SortNext, 0, 9},
        {OP_Dup, 0},
        {OP_SortPut}},
       VELMO_FLAW,
       "illegal operation at 7"},
      {"SortCallback of a text",
       {S("abcdefgh"), {OP_Concat, 1}, {OP_SortCallback, 1}},
       VELMO_FLAW,
       "illegal operation at 2"},
      {"FullKey without key-as-data",
       {{OP_OpenTemp, 0}, {OP_FullKey, 0}},
       VELMO_FLAW,
       "illegal operation at 1"},
      {"ListRead position", {I(1), {OP_ListWrite}, {OP_ListRead, 0, 9}}, VELMO_OK, ""},
      {"String with a pointer",
       {{OP_String, 0, 0, "x", P3_POINTER}},
       VELMO_FLAW,
       "illegal operation at 0"},
      {"ReadCookie number", {{OP_ReadCookie, 0, 3}}, VELMO_FLAW, "illegal operation at 0"},
      {"jump out", {{OP_Goto, 0, 5}}, VELMO_FLAW, "jump destination out of range"},
      {"jump negative", {{OP_Goto, 0, -1}}, VELMO_FLAW, "jump destination out of range"},
      {"jump past the end ends", {{OP_Goto, 0, 2}, {OP_Halt, 1}}, VELMO_OK, ""},
      {"root page 1", {I(1), {OP_Open, 0, 0}}, VELMO_FLAW, "root page number less than 2"},
      {"root page from text",
       {S("0"), {OP_OpenWrite, 0, 0}},
       VELMO_FLAW,
       "root page number less than 2"},
      {"schema changed",
       {{OP_VerifyCookie, 5, 0}},
       VELMO_SCHEMA_CHANGED,
       "database schema has changed"},
      {"halt",
       {{OP_Halt, VELMO_CONSTRAINT_FAILED, 2}},
       VELMO_CONSTRAINT_FAILED,
       "constraint failed"},
      {"halt unknown code", {{OP_Halt, 77, 2}}, 77, "unknown error"},
      {"aux without temp", {{OP_OpenAux, 0, 2}}, VELMO_FLAW, "illegal operation at 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(c.prog, c.rc, c.msg);
  }
}

TEST_F(VmExecTest, UnknownOpcodesAndUnresolvedLabels) {
  // The Noop in front makes the run loop get past a valid instruction first, so the check has to
  // happen when the opcode is dispatched. The values cover zero, a negative number and two
  // different positive ones.
  for (int opcode : {0, 114, -5, 1000}) {
    Vm* p = velmoVmCreate(db());
    velmoVmAddOp(p, OP_Noop, 0, 0);
    velmoVmAddOp(p, opcode, 0, 0);
    char* zErr = nullptr;
    EXPECT_RC(VELMO_FLAW, velmoVmExec(p, nullptr, nullptr, &zErr, nullptr, nullptr));
    EXPECT_STREQ(zErr, ("unknown opcode " + std::to_string(opcode)).c_str());
    velmoMemFree(zErr);
    velmoVmDelete(p);
  }
  Vm* p = velmoVmCreate(db());
  int label = velmoVmMakeLabel(p);
  // The label goes into p2 as MakeLabel returned it. Without a resolve step it is not an address
  // in the program, and the run reports it just like any other jump that leads out of range.
  velmoVmAddOp(p, OP_Goto, 0, label);  // never resolved
  char* zErr = nullptr;
  EXPECT_RC(VELMO_FLAW, velmoVmExec(p, nullptr, nullptr, &zErr, nullptr, nullptr));
  EXPECT_STREQ(zErr, "jump destination out of range");
  velmoMemFree(zErr);
  velmoVmDelete(p);
}

TEST_F(VmExecTest, MessageReplacesTheOldOneAndIsLeftAloneOnSuccess) {
  Vm* p = Build({I(1)});
  // The earlier message is allocated by velmoDupString because zErr is an in-out argument: the
  // second run puts its own message there, and the pointer it leaves behind is released with
  // velmoMemFree. A string literal could not be handled that way.
  char* zErr = velmoDupString("earlier");
  EXPECT_RC(VELMO_OK, velmoVmExec(p, nullptr, nullptr, &zErr, nullptr, nullptr));
  EXPECT_STREQ(zErr, "earlier");
  velmoVmDelete(p);
  p = Build({{OP_Halt, 1}});
  EXPECT_RC(VELMO_LOGIC, velmoVmExec(p, nullptr, nullptr, &zErr, nullptr, nullptr));
  EXPECT_STREQ(zErr, "SQL logic error or missing database");
  velmoMemFree(zErr);
  velmoVmDelete(p);
}

TEST_F(VmExecTest, StopRequestInterrupts) {
  // The flag is set before the run begins, so the run ends before its row is delivered. The run
  // also clears the flag, and the plain program at the end succeeds for that reason; a flag left
  // standing would interrupt each later run.
  db()->flags |= VELMO_StopRequest;
  std::string msg;
  EXPECT_RC(VELMO_INTERRUPTED, Run({I(1), {OP_Callback, 1}}, nullptr, &msg));
  EXPECT_EQ(msg, "interrupt");
  EXPECT_EQ(db()->flags & VELMO_StopRequest, 0u);
  EXPECT_RC(VELMO_OK, Run({I(1)}));
}

TEST_F(VmExecTest, SecondHandleHoldingTheLock) {
  int root = MakeTable({1});
  Btree* pOther = nullptr;
  // The second handle opens the same file and holds the write lock, so both starting a transaction
  // and merely opening a read cursor fail. Once that handle has rolled back, the first connection
  // must work again, which shows that its two refused runs left nothing half open.
  ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &pOther));
  ASSERT_RC(VELMO_OK, velmoBtBeginWrite(pOther));
  ExpectError({{OP_Transaction}}, VELMO_DB_LOCKED, "database is locked");
  ExpectError({{OP_Open, 0, root}}, VELMO_DB_LOCKED, "database is locked");
  EXPECT_RC(VELMO_OK, velmoBtRollback(pOther));
  (void)velmoBtClose(pOther);
  EXPECT_EQ(Recnos(root), (std::vector<int>{1}));
}

// ---------------------------------------------------------------------------------------------
// Cursors and indices

TEST_F(VmExecTest, NewRecnoCountsUpThenDrawsAtRandom) {
  // An empty table starts at 1, and otherwise the number is the largest one plus 1, so 41 gives 42
  // and the gap between 3 and 41 is not filled. When INT32_MAX is taken there is no larger number,
  // and the instruction has to draw one.
  int empty = MakeTable({});
  EXPECT_EQ(Eval({{OP_Open, 0, empty}, {OP_NewRecno, 0}}), "1");
  int t41 = MakeTable({3, 41});
  EXPECT_EQ(Eval({{OP_Open, 0, t41}, {OP_NewRecno, 0}}), "42");
  EXPECT_EQ(Eval({{OP_NewRecno, 5}}), "0");  // an unused slot
  int full = MakeTable({7, INT32_MAX});
  std::set<int> seen = {7, INT32_MAX};
  // Each run inserts its number, so the next must avoid it too.
  for (int i = 0; i < 20; i++) {
    Rows rows;
    std::string msg;
    // The new number is needed twice: OP_Callback consumes the duplicate, and the original stays
    // below "x" as the key for OP_PutIntKey. The commit makes it visible to the next pass, which
    // must not draw it again.
    ASSERT_RC(VELMO_OK, Run({{OP_Transaction},
                             {OP_OpenWrite, 0, full},
                             {OP_NewRecno, 0},
                             {OP_Dup, 0},
                             {OP_Callback, 1},
                             S("x"),
                             {OP_PutIntKey, 0, 1},
                             {OP_Commit}},
                            &rows, &msg))
        << msg;
    int v = atoi(rows.rows[0][0]->c_str());
    EXPECT_NE(v, 0);
    EXPECT_TRUE(seen.insert(v).second) << v << " drawn twice";
  }
  // Two records from MakeTable and twenty inserted ones make 22; fewer would mean that a drawn
  // number had replaced an existing entry.
  EXPECT_EQ(Recnos(full).size(), 22u);
  EXPECT_NE(db()->lastRandomRecno, 0);
}

TEST_F(VmExecTest, PutMoveColumnRecnoOverATable) {
  int32_t root = 0;
  Rows rows;
  std::string msg;
  // OP_CreateTable pushes the new root page and also writes it through the p3 pointer.
  // OP_OpenWrite with p2 = 0 takes the root from the stack, which is how one program can create a
  // table and fill it. NotExists jumps to the commit at 23 because 6 was not inserted, so no third
  // row appears.
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction},
                           {OP_CreateTable, 0, 0, reinterpret_cast<const char*>(&root), P3_POINTER},
                           {OP_OpenWrite, 0, 0},
                           {OP_Column, 0, 0},  // right after Open: no row
                           {OP_Recno, 0},
                           {OP_Callback, 2},
                           I(5),
                           S("five"),
                           I(42),
                           Null(),
                           {OP_MakeRecord, 3},
                           {OP_PutIntKey, 0, 1},
                           I(5),
                           {OP_MoveTo, 0, 0},
                           {OP_Column, 0, 0},
                           {OP_Column, 0, 1},
                           {OP_Column, 0, 2},
                           {OP_Recno, 0},
                           {OP_Callback, 4},
                           I(6),
                           {OP_NotExists, 0, 23},
                           S("not jumped"),
                           {OP_Callback, 1},
                           {OP_Commit}},
                          &rows, &msg))
      << msg;
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (Row{std::nullopt, std::nullopt}));
  EXPECT_EQ(rows.rows[1], (Row{"five", "42", std::nullopt, "5"}));
  // With its p2 set, OP_PutIntKey records the key as the connection's last record number and
  // counts one change. The whole program is one transaction, so the catalog is told about a commit
  // once.
  EXPECT_EQ(db()->lastRecno, 5);
  EXPECT_EQ(db()->nChange, 1);
  EXPECT_EQ(t_.nCommitSchema, 1);
}

// MoveTo to an integer key without a jump target leaves its search until the cursor is next used;
// whatever uses it finds it where the search would have left it.
TEST_F(VmExecTest, MoveToWithoutAJumpPositionsTheCursorForItsNextUse) {
  int root = MakeTable({10, 20, 30});
  struct Case {
    // These instructions start at address 3, and each OP_Next here has the address right behind it
    // as its target. Whether it jumps or falls through, OP_Recno runs next, so the result depends
    // on the cursor's position alone.
    std::vector<Ins> then;  // after Open 0 and MoveTo 0, 0 to the key
    int key;
    // With key 15 the search lands on 20, so a following Next must reach 30; taking the step
    // without first doing the search would give another entry. After OP_Close the postponed search
    // is gone with the cursor, and OP_Recno gives NULL.
    Value result;
  } cases[] = {
      {{{OP_Recno, 0}}, 20, "20"},
      {{{OP_Recno, 0}}, 15, "20"},          // a missing key: the entry above it
      {{{OP_Recno, 0}}, 35, std::nullopt},  // beyond every entry: no row
      {{{OP_Next, 0, 4}, {OP_Recno, 0}}, 15, "30"},
      {{I(10), {OP_MoveTo, 0, 0}, {OP_Recno, 0}}, 30, "10"},  // only the last MoveTo counts
      {{{OP_NullRow, 0}, {OP_Next, 0, 5}, {OP_Recno, 0}}, 20, "30"},
      {{{OP_NullRow, 0}, {OP_Recno, 0}}, 20, "20"},  // the record number is still known
      {{{OP_Close, 0}, {OP_Recno, 0}}, 20, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<Ins> prog = {{OP_Open, 0, root}, I(c.key), {OP_MoveTo, 0, 0}};
    prog.insert(prog.end(), c.then.begin(), c.then.end());
    EXPECT_EQ(Eval(prog), c.result) << "key " << c.key << ", " << c.then.size() << " after";
  }
  // Delete removes the entry the search finds.
  std::string msg;
  // No entry has the number 15, so the pending search ends on 20, and that is the entry removed.
  // OP_Delete works on the cursor's position and does not compare the key asked for with the one
  // found.
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction},
                           {OP_OpenWrite, 0, root},
                           I(15),
                           {OP_MoveTo, 0, 0},
                           {OP_Delete, 0},
                           {OP_Commit}},
                          nullptr, &msg))
      << msg;
  EXPECT_EQ(Recnos(root), (std::vector<int>{10, 30}));
}

TEST_F(VmExecTest, ColumnOnAMalformedRecordIs11) {
  int root = MakeTable({});
  std::string msg;
  // OP_PutIntKey stores the bytes as they are, without looking at their layout, so this run
  // succeeds. The damage is noticed when OP_Column decodes the record: its first offset is 9, and
  // the text has two bytes and its closing NUL.
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction},
                           {OP_OpenWrite, 0, root},
                           I(1),
                           S("\x09\x06"),  // offset 0 points past the record's 3 bytes
                           {OP_PutIntKey, 0},
                           {OP_Commit}},
                          nullptr, &msg))
      << msg;
  ExpectError({{OP_Open, 0, root}, {OP_Rewind, 0, 3}, {OP_Column, 0, 0}}, VELMO_MALFORMED,
              "database disk image is malformed");
  // The plain texts of MakeTable read as records whose offset 0 does not fit either.
  int other = MakeTable({1});
  ExpectError({{OP_Open, 0, other}, {OP_Rewind, 0, 3}, {OP_Column, 0, 0}}, VELMO_MALFORMED,
              "database disk image is malformed");
  // NullRow and an unused slot push NULL.
  EXPECT_EQ(Eval({{OP_Open, 0, other}, {OP_Rewind, 0}, {OP_NullRow, 0}, {OP_Column, 0, 0}}),
            std::nullopt);
  EXPECT_EQ(Eval({{OP_Column, 7, 0}}), std::nullopt);
}

TEST_F(VmExecTest, KeyAsDataAndFullKey) {
  Rows rows;
  std::string msg;
  // The entry's key is a whole record and its data is empty. OP_KeyAsData makes OP_Column decode
  // the key, so column 1 is "12", and it is also what permits OP_FullKey. Without it the column
  // would be looked for in the empty data.
  ASSERT_RC(VELMO_OK, Run({{OP_OpenTemp, 0, 1},
                           S("a"),
                           I(12),
                           {OP_MakeRecord, 2},  // a record used as a key
                           S(""),
                           {OP_PutStrKey, 0},
                           {OP_KeyAsData, 0, 1},
                           {OP_Rewind, 0, 11},
                           {OP_Column, 0, 1},
                           {OP_FullKey, 0},
                           {OP_Callback, 2},
                           {OP_Close, 0}},
                          &rows, &msg))
      << msg;
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], "12");
  // Two fields need three offsets: the header fills bytes 0 to 2, "a" with its NUL starts at 3,
  // "12" at 5, and the record ends at 8. The comparison stops at the first NUL. The literal is
  // split because "a" is a hex digit and would otherwise be read as part of the \x08 escape.
  EXPECT_EQ(rows.rows[0][1],
            "\x03\x05\x08"
            "a");  // the offsets, "a" and its NUL
}

TEST_F(VmExecTest, FoundNotFoundDistinctAndMoveToOnAnIndex) {
  std::vector<Ins> prog = {{OP_OpenTemp, 0, 1}};
  for (const char* k : {"b", "d", "f"}) {
    prog.push_back(S(k));
    prog.push_back(S(""));
    prog.push_back({OP_PutStrKey, 0});
  }
  // Jump targets in a tail are written as 100 plus the position within the tail, and this turns
  // them into absolute addresses. The common part has 1 + 3 * 3 = 10 instructions, so 104 becomes
  // 14. Values below 100 pass unchanged, which keeps 0 and 1 usable as plain operands.
  auto with = [&](std::vector<Ins> tail) {
    std::vector<Ins> all = prog;
    for (Ins& ins : tail) {
      if (ins.p2 >= 100) ins.p2 = ins.p2 - 100 + static_cast<int>(prog.size());
      all.push_back(ins);
    }
    return all;
  };
  // Found jumps on an exact key; NotFound on a missing one; Distinct keeps TOS.
  EXPECT_EQ(Eval(with({S("d"), {OP_Found, 0, 104}, I(0), {OP_Goto, 0, 105}, I(1)})), "1");
  EXPECT_EQ(Eval(with({S("c"), {OP_NotFound, 0, 104}, I(0), {OP_Goto, 0, 105}, I(1)})), "1");
  // The jump leads to OP_Pop, which would fail with too few operands if OP_Distinct had consumed
  // the text. Getting "1" therefore proves both the jump for a missing key and that the key is
  // still on the stack.
  EXPECT_EQ(Eval(with({S("c"), {OP_Distinct, 0, 103}, {OP_Halt}, {OP_Pop, 1}, I(1)})), "1");
  // MoveTo lands on the first key not below the text; beyond every key it jumps.
  EXPECT_EQ(Eval(with({{OP_KeyAsData, 0, 1}, S("c"), {OP_MoveTo, 0, 0}, {OP_FullKey, 0}})), "d");
  EXPECT_EQ(Eval(with({S("g"), {OP_MoveTo, 0, 104}, S("no"), {OP_Goto, 0, 105}, S("jumped")})),
            "jumped");
  // IdxDelete removes an exact key only.
  EXPECT_EQ(Eval(with({S("d"),
                       {OP_IdxDelete, 0},
                       S("x"),
                       {OP_IdxDelete, 0},
                       S("d"),
                       {OP_Found, 0, 108},
                       I(0),
                       {OP_Goto, 0, 109},
                       I(1)})),
            "0");
}

// Index entries: (value, record number) keys with empty data.
TEST_F(VmExecTest, IdxPutUniquenessAndIsUnique) {
  int32_t idx = 0;
  std::string msg;
  // The record number is pushed first and the indexed value above it, and OP_MakeIdxKey joins one
  // value and the number into a key. The three instructions returned here fix the layout of the
  // programs below: in dup the value is element 3 and OP_IdxPut element 5.
  auto key = [](int recno, const char* v) {
    return std::vector<Ins>{I(recno), S(v), {OP_MakeIdxKey, 1}};
  };
  std::vector<Ins> setup = {{OP_Transaction},
                            {OP_CreateIndex, 0, 0, reinterpret_cast<const char*>(&idx), P3_POINTER},
                            {OP_OpenWrite, 0, 0}};
  for (auto [r, v] : std::vector<std::pair<int, const char*>>{{1, "a"}, {2, "c"}, {3, "e"}}) {
    for (const Ins& ins : key(r, v)) setup.push_back(ins);
    setup.push_back({OP_IdxPut, 0, 1});
  }
  setup.push_back({OP_Commit});
  ASSERT_RC(VELMO_OK, Run(setup, nullptr, &msg)) << msg;

  // A second entry for "c" violates uniqueness; with p2 = 0 it is accepted.
  std::vector<Ins> dup = {{OP_Transaction}, {OP_OpenWrite, 0, idx}};
  for (const Ins& ins : key(9, "c")) dup.push_back(ins);
  dup.push_back({OP_IdxPut, 0, 1});
  dup.push_back({OP_Commit});
  // The key for record 9 differs from the existing one in its record number, so uniqueness has to
  // be judged by the value part "c" alone. The refused run leaves no entry behind.
  ExpectError(dup, VELMO_CONSTRAINT_FAILED, "constraint failed");
  dup[5].p2 = 0;
  EXPECT_RC(VELMO_OK, Run(dup));
  dup[5].p2 = 1;
  // Only the value in element 3 is exchanged, and all four entries belong to record 9. The values
  // fall between, after and before the existing ones, so the neighbour examined for a duplicate is
  // a different one each time, and none at all on one side at the ends.
  for (const char* v : {"b", "d", "f", ""}) {
    dup[3] = S(v);
    EXPECT_RC(VELMO_OK, Run(dup, nullptr, &msg)) << v << ": " << msg;
  }

  struct Case {
    int recno;
    const char* v;
    // Record 1 finds its own entry for "a" and must not count it as a conflict, while record 7
    // gets 1 back as the holder. "ee" has "e" as a prefix but is a different value, so a match on
    // leading bytes must not be enough.
    Value result;  // "unique", or the conflicting record number
  } cases[] = {
      {1, "a", "unique"},  // the row against itself
      {7, "a", "1"},       {7, "e", "3"},
      {7, "ee", "unique"}, {7, "zz", "unique"},  // beyond every entry
      {7, "", "9"},                              // put by the loop above
      {9, "d", "unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.v) + "/" + std::to_string(c.recno));
    // OP_IsUnique is at 5 and jumps to 9 when there is no conflict. Otherwise it pushes the number
    // of the record in the way, and the callback at 6 delivers it before the Halt. The layout
    // depends on key() giving three instructions.
    std::vector<Ins> prog = {{OP_Open, 0, idx}};
    for (const Ins& ins : key(c.recno, c.v)) prog.push_back(ins);
    prog.push_back(I(c.recno));
    prog.push_back({OP_IsUnique, 0, 9});
    prog.push_back({OP_Callback, 1});  // 6: the conflicting record number
    prog.push_back({OP_Halt});
    prog.push_back({OP_Halt});
    prog.push_back(S("unique"));  // 9
    EXPECT_EQ(Eval(prog), c.result);
  }
}

TEST_F(VmExecTest, IdxRecnoAndIdxCompare) {
  int32_t idx = 0;
  std::string msg;
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction},
                           {OP_CreateIndex, 0, 0, reinterpret_cast<const char*>(&idx), P3_POINTER},
                           {OP_OpenWrite, 0, 0},
                           I(77),
                           S("m"),
                           {OP_MakeIdxKey, 1},
                           {OP_IdxPut, 0},
                           {OP_Commit}},
                          nullptr, &msg))
      << msg;
  // The search key is built by OP_MakeKey and so has no record number, while the index entry
  // carries 77 behind its "m". OP_IdxGT must not jump for "m", so the trailing number is left out
  // of the comparison; otherwise the longer entry would count as greater.
  auto cmp = [&](int opcode, const char* v) {
    return Eval({{OP_Open, 0, idx},
                 {OP_Rewind, 0},
                 S(v),
                 {OP_MakeKey, 1},
                 {opcode, 0, 7},
                 I(0),
                 {OP_Goto, 0, 8},
                 I(1)});
  };
  EXPECT_EQ(cmp(OP_IdxGT, "l"), "1");
  EXPECT_EQ(cmp(OP_IdxGT, "m"), "0");
  EXPECT_EQ(cmp(OP_IdxGE, "m"), "1");
  EXPECT_EQ(cmp(OP_IdxGE, "n"), "0");
  // The entry has no data, so the record number has to come from the end of its key.
  EXPECT_EQ(Eval({{OP_Open, 0, idx}, {OP_Rewind, 0}, {OP_IdxRecno, 0}}), "77");
}

// ---------------------------------------------------------------------------------------------
// Whole B-trees and cookies

TEST_F(VmExecTest, CookiesReadWriteAndVerify) {
  EXPECT_EQ(Eval({{OP_ReadCookie, 0, 0}}), "0");
  std::string msg;
  // p2 selects the cookie and the value comes from the stack, so two cookies can be set in one
  // transaction. Reading each one afterwards in a run of its own shows that they are kept apart
  // and survive the commit.
  ASSERT_RC(
      VELMO_OK,
      Run({{OP_Transaction}, I(5), {OP_SetCookie, 0, 0}, I(2), {OP_SetCookie, 0, 1}, {OP_Commit}},
          nullptr, &msg))
      << msg;
  EXPECT_EQ(Eval({{OP_ReadCookie, 0, 0}}), "5");
  EXPECT_EQ(Eval({{OP_ReadCookie, 0, 1}}), "2");
  EXPECT_RC(VELMO_OK, Run({{OP_VerifyCookie, 5, 0}}));
  // OP_VerifyCookie compares the stored value with p1. After the write above, 5 passes and 4
  // fails, which is how a program prepared against an older schema is refused.
  ExpectError({{OP_VerifyCookie, 4, 0}}, VELMO_SCHEMA_CHANGED, "database schema has changed");
  // Outside a transaction the meta values cannot be written.
  EXPECT_RC(VELMO_LOGIC, Run({I(1), {OP_SetCookie, 0, 0}}));
}

TEST_F(VmExecTest, CreateTableWritesTheRootAndClearsP3) {
  int32_t root = 0;
  Vm* p = Build({{OP_Transaction},
                 {OP_CreateTable, 0, 0, reinterpret_cast<const char*>(&root), P3_POINTER},
                 {OP_Callback, 1},
                 {OP_Commit}});
  Rows rows;
  // The program is run through velmoVmExec directly because it has to be kept: the listing below
  // is made from the same program after it has run. The page number arrives both in root and as a
  // row.
  ASSERT_RC(VELMO_OK, velmoVmExec(p, vm_test::RowCollector, &rows, nullptr, nullptr, nullptr));
  EXPECT_EQ(root, 3);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], "3");
  Rows listing;
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &listing, nullptr));
  // Row 1 of the listing is OP_CreateTable, and its fifth column is p3. It is NULL because the run
  // dropped the pointer once it had written through it, so a listing does not go through the
  // address of a caller's variable.
  EXPECT_EQ(listing.rows[1][4], std::nullopt);
  velmoVmDelete(p);
}

TEST_F(VmExecTest, IntegrityCheckDestroyAndClear) {
  int a = MakeTable({1, 2, 3});
  int b = MakeTable({4});
  std::string zA = std::to_string(a);
  std::string zB = std::to_string(b);
  // OP_IntegrityCk takes the root pages from set 0 and accounts for the pages reachable from them.
  // With the root of b left out, that page is neither reached nor free, hence the "never used"
  // report. zA and zB must live as long as the calls that use their text.
  EXPECT_EQ(Eval({{OP_SetInsert, 0, 0, "2"},
                  {OP_SetInsert, 0, 0, zA.c_str()},
                  {OP_SetInsert, 0, 0, zB.c_str()},
                  {OP_IntegrityCk, 0}}),
            "ok");
  EXPECT_EQ(
      Eval({{OP_SetInsert, 0, 0, "2"}, {OP_SetInsert, 0, 0, zA.c_str()}, {OP_IntegrityCk, 0}}),
      "Page " + zB + " is never used");
  std::string msg;
  // OP_Clear empties the table and keeps its root page, so a can still be opened and scanned.
  // OP_Destroy gives the page of b back, which is why the check below passes without b in the set.
  ASSERT_RC(VELMO_OK,
            Run({{OP_Transaction}, {OP_Clear, a}, {OP_Destroy, b}, {OP_Commit}}, nullptr, &msg))
      << msg;
  EXPECT_EQ(Recnos(a), std::vector<int>{});
  EXPECT_EQ(
      Eval({{OP_SetInsert, 0, 0, "2"}, {OP_SetInsert, 0, 0, zA.c_str()}, {OP_IntegrityCk, 0}}),
      "ok");
  // Outside a transaction the B-tree refuses, and the run ends.
  EXPECT_RC(VELMO_LOGIC, Run({{OP_Clear, a}}));
  EXPECT_RC(VELMO_LOGIC, Run({{OP_Destroy, a}}));
  ExpectError({{OP_Transaction}, {OP_Destroy, 1}}, VELMO_FLAW, "illegal operation at 1");
}

// ---------------------------------------------------------------------------------------------
// Settlement of a failed run

TEST_F(VmExecTest, FailedRunSettlesByErrorAction) {
  // Each run begins its own transaction and takes no checkpoint, so abort has nothing smaller to
  // undo than the whole of it and behaves like rollback. Fail keeps the row written before the
  // halt and commits it, although the run still reports the constraint error.
  struct Case {
    int action;
    bool kept;
    int nRollback;
    int nCommit;
  } cases[] = {
      {VELMO_CONFLICT_ROLLBACK, false, 1, 0},
      {VELMO_CONFLICT_ABORT, false, 1, 0},
      {VELMO_CONFLICT_FAIL, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    int root = MakeTable({1});
    std::vector<uint8_t> before = velmo_testing::ReadFileBytes(path_);
    // MakeTable commits a table of its own, so the counters are cleared after it and count the
    // failing run alone. The file is copied after it too, as a rollback must restore exactly those
    // bytes.
    t_.nCommitSchema = t_.nRollbackSchema = 0;
    // The flag and the conflict setting are given values that differ from those expected
    // afterwards, so the checks below prove that the settlement resets them. Without this they
    // could pass by accident.
    db()->flags |= VELMO_TransOpen;
    db()->defaultConflict = VELMO_CONFLICT_ROLLBACK;
    std::string msg;
    EXPECT_RC(VELMO_CONSTRAINT_FAILED, Run({{OP_Transaction},
                                            {OP_OpenWrite, 0, root},
                                            I(2),
                                            S("x"),
                                            {OP_PutIntKey, 0},
                                            {OP_Halt, VELMO_CONSTRAINT_FAILED, c.action}},
                                           nullptr, &msg));
    EXPECT_EQ(msg, "constraint failed");
    EXPECT_EQ(Recnos(root), c.kept ? (std::vector<int>{1, 2}) : (std::vector<int>{1}));
    if (!c.kept) {
      EXPECT_EQ(velmo_testing::ReadFileBytes(path_), before);
    }
    EXPECT_FALSE(velmo_testing::FileExists(path_ + "-journal"));
    EXPECT_EQ(t_.nRollbackSchema, c.nRollback);
    EXPECT_EQ(t_.nCommitSchema, c.nCommit);
    EXPECT_EQ(db()->flags & VELMO_TransOpen, 0u);
    EXPECT_EQ(db()->defaultConflict, VELMO_CONFLICT_DEFAULT);
  }
}

// Inside an open transaction: abort undoes the statement only, fail keeps it, rollback ends the
// transaction.
TEST_F(VmExecTest, FailedStatementInsideATransaction) {
  int root = MakeTable({1});
  std::string msg;
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction}}, nullptr, &msg)) << msg;
  db()->flags |= VELMO_TransOpen;
  // OP_Checkpoint marks where the statement begins inside the transaction that is already open,
  // and this is what abort can return to. The row is written before the halt, so it takes the
  // error action to decide its fate; action 0 ends the statement without an error.
  auto statement = [&](int recno, int action) {
    return Run({{OP_Checkpoint},
                {OP_OpenWrite, 0, root},
                I(recno),
                S("x"),
                {OP_PutIntKey, 0},
                {OP_Halt, action != 0 ? VELMO_CONSTRAINT_FAILED : 0, action}},
               nullptr, &msg);
  };
  // Of the three rows, 2 is kept by success, 3 is undone back to the checkpoint and 4 is kept by
  // the fail action. The transaction stays open throughout, and the later commit makes 2 and 4
  // permanent.
  EXPECT_RC(VELMO_OK, statement(2, 0));
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, statement(3, VELMO_CONFLICT_ABORT));
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, statement(4, VELMO_CONFLICT_FAIL));
  EXPECT_NE(db()->flags & VELMO_TransOpen, 0u);
  EXPECT_EQ(t_.nRollbackSchema, 0);
  ASSERT_RC(VELMO_OK, Run({{OP_Commit}}, nullptr, &msg)) << msg;
  EXPECT_EQ(Recnos(root), (std::vector<int>{1, 2, 4}));

  ASSERT_RC(VELMO_OK, Run({{OP_Transaction}}, nullptr, &msg)) << msg;
  EXPECT_RC(VELMO_OK, statement(5, 0));
  // Rollback reaches past the failed statement: row 5 had succeeded, and it disappears together
  // with row 6. Only the rows committed earlier remain.
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, statement(6, VELMO_CONFLICT_ROLLBACK));
  EXPECT_EQ(t_.nRollbackSchema, 1);
  EXPECT_EQ(db()->flags & VELMO_TransOpen, 0u);
  EXPECT_EQ(Recnos(root), (std::vector<int>{1, 2, 4}));

  // A Clear that fails rolls the whole transaction back in the B-tree: even with the abort
  // action the transaction is over for the connection too.
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction}}, nullptr, &msg)) << msg;
  db()->flags |= VELMO_TransOpen;
  EXPECT_RC(VELMO_OK, statement(7, 0));
  EXPECT_NE(VELMO_OK, Run({{OP_Checkpoint}, {OP_Clear, 50}}));
  EXPECT_EQ(db()->flags & VELMO_TransOpen, 0u);
  EXPECT_EQ(t_.nRollbackSchema, 2);
  // Connection flag, catalog and B-tree have to agree that the transaction is over. If the B-tree
  // still held its write state here, a later statement could go on in a transaction the connection
  // no longer knows about.
  EXPECT_FALSE(db()->pMainBtree->inWrite);
  EXPECT_EQ(Recnos(root), (std::vector<int>{1, 2, 4}));
}

TEST_F(VmExecTest, RollbackInstructionUndoesTheTransaction) {
  int root = MakeTable({1});
  std::string msg;
  ASSERT_RC(VELMO_OK, Run({{OP_Transaction},
                           {OP_OpenWrite, 0, root},
                           I(2),
                           S("x"),
                           {OP_PutIntKey, 0},
                           {OP_Close, 0},
                           {OP_Rollback}},
                          nullptr, &msg))
      << msg;
  // OP_Rollback is a regular instruction and not a failure, so the run returns VELMO_OK while row
  // 2 is gone and the catalog has been told to undo its changes.
  EXPECT_EQ(Recnos(root), (std::vector<int>{1}));
  EXPECT_EQ(t_.nRollbackSchema, 1);
  // A Commit without a transaction fails with the B-tree's code and undoes the catalog.
  EXPECT_RC(VELMO_LOGIC, Run({{OP_Commit}}));
  EXPECT_EQ(t_.nRollbackSchema, 2);
}

// A nested run's failed journal write makes the pager roll the transaction back by itself; the
// outer statement, refused afterwards, reports that failure's code rather than 4.
struct NestedWrite {
  vm_test::VmFixture* fixture;
  int root;
  int rc;
};

TEST_F(VmExecTest, StatementLostByStorageReportsThePagerCode) {
  int a = MakeTable({1});
  int b = MakeTable({1});
  // The result starts at -1, so the later checks do not mistake a callback that was not called for
  // a successful nested run. They require a real storage code, equal to the one the outer run
  // returns.
  NestedWrite nested{this, b, -1};
  velmo_row_callback inner = [](void* pArg, int, char**, char**) {
    NestedWrite* n = static_cast<NestedWrite*>(pArg);
    // The fault is armed inside the callback and reset before it returns, so it hits the first
    // write of the nested run and no write of the outer one. Whatever the outer run reports
    // afterwards comes from the state the nested failure left.
    velmoFaultArm(VELMO_FAULT_WRITE, 1, false);
    n->rc = n->fixture->RunForTest({{OP_OpenWrite, 1, n->root}, I(9), S("y"), {OP_PutIntKey, 1}});
    velmoFaultReset();
    // Returning 0 lets the outer run continue to its own insert. Any other answer could end it as
    // a query abort and hide the code being checked.
    return 0;
  };
  // Addresses 0 to 3 open the transaction and a cursor on a, then deliver a row and so trigger the
  // nested write to b. When control returns, the transaction has been rolled back, so the insert
  // of 2 is refused and both tables keep their single record.
  Vm* p = Build({{OP_Transaction},
                 {OP_OpenWrite, 0, a},
                 I(1),
                 {OP_Callback, 1},
                 I(2),
                 S("x"),
                 {OP_PutIntKey, 0},
                 {OP_Commit}});
  char* zErr = nullptr;
  int rc = velmoVmExec(p, inner, &nested, &zErr, nullptr, nullptr);
  velmoMemFree(zErr);
  velmoVmDelete(p);
  EXPECT_NE(nested.rc, VELMO_OK);
  EXPECT_NE(nested.rc, VELMO_QUERY_ABORT);
  EXPECT_RC(nested.rc, rc);
  EXPECT_EQ(Recnos(a), (std::vector<int>{1}));
  EXPECT_EQ(Recnos(b), (std::vector<int>{1}));
}

// ---------------------------------------------------------------------------------------------
// Aggregates and functions

struct SumContext {
  int64_t sum;
  char pad[40];  // larger than a cell's short buffer: the context lives on the heap
};

// There is no step that initialises the context: the sum relies on velmo_agg_context handing out
// zeroed memory on a group's first call and the same memory afterwards. A NULL argument is passed
// over, as it arrives as a null pointer.
void SumStep(velmo_fn_context* ctx, int nArg, const char** azArg) {
  SumContext* p = static_cast<SumContext*>(velmo_agg_context(ctx, sizeof(SumContext)));
  if (p != nullptr && nArg == 1 && azArg[0] != nullptr) p->sum += atoi(azArg[0]);
}
void SumFinal(velmo_fn_context* ctx) {
  SumContext* p = static_cast<SumContext*>(velmo_agg_context(ctx, sizeof(SumContext)));
  velmo_result_int(ctx, p != nullptr ? static_cast<int>(p->sum) : 0);
}
void CountStep(velmo_fn_context* ctx, int, const char**) {
  int* p = static_cast<int*>(velmo_agg_context(ctx, sizeof(int)));  // fits the cell
  if (p != nullptr) (*p)++;
}
// The result holds two counts that must agree: the one kept in the group's context and the one the
// machine keeps for the function. The long wording makes the result too big for a cell's short
// buffer, unlike the context itself.
void CountFinal(velmo_fn_context* ctx) {
  int* p = static_cast<int*>(velmo_agg_context(ctx, sizeof(int)));
  char z[64];
  snprintf(z, sizeof z, "%d of %d steps, a text longer than thirty bytes", p != nullptr ? *p : -1,
           velmo_agg_step_count(ctx));
  velmo_result_text(ctx, z, -1);
}

TEST_F(VmExecTest, AggregatorGroupsAndFinalizes) {
  FuncDef sum = {nullptr, SumStep, SumFinal, 1, nullptr, nullptr};
  FuncDef count = {nullptr, CountStep, CountFinal, 0, nullptr, nullptr};
  const char* pSum = reinterpret_cast<const char*>(&sum);
  const char* pCount = reinterpret_cast<const char*>(&count);
  // Every group gets three cells: 0 for its key, 1 for the sum and 2 for the count. OP_AggInit
  // ties a cell to the function that will finalize it, so it has to come after OP_AggReset and
  // before the first group.
  std::vector<Ins> prog = {{OP_AggReset, 0, 3},
                           {OP_AggInit, 0, 1, pSum, P3_POINTER},
                           {OP_AggInit, 0, 2, pCount, P3_POINTER}};
  std::vector<std::pair<const char*, const char*>> input = {
      {"x", "1"}, {"y", "10"}, {"x", "2"}, {"x", "3"}, {"y", "20"}};
  for (const auto& [k, v] : input) {
    // Each input row takes nine instructions. OP_AggFocus makes the group of the key current and
    // jumps to at + 4 if it already existed; for a new group it falls through, and the key is
    // stored in cell 0 first. For OP_AggFunc the cell number is on top of the arguments, and p2
    // says how many there are.
    int at = static_cast<int>(prog.size());
    prog.push_back(S(k));
    prog.push_back({OP_AggFocus, 0, at + 4});
    prog.push_back(S(k));
    prog.push_back({OP_AggSet, 0, 0});
    prog.push_back(S(v));  // at + 4
    prog.push_back(I(1));
    prog.push_back({OP_AggFunc, 0, 1, pSum, P3_POINTER});
    prog.push_back(I(2));
    prog.push_back({OP_AggFunc, 0, 0, pCount, P3_POINTER});
  }
  // Three setup instructions and five rows of nine put the loop at 48. OP_AggNext leaves to 54,
  // the end of the program, when no group remains; otherwise it makes the next group current, and
  // the three gets push key, sum and count.
  int loop = static_cast<int>(prog.size());
  prog.push_back({OP_AggNext, 0, loop + 6});
  prog.push_back({OP_AggGet, 0, 0});
  prog.push_back({OP_AggGet, 0, 1});
  prog.push_back({OP_AggGet, 0, 2});
  prog.push_back({OP_Callback, 3});
  prog.push_back({OP_Goto, 0, loop});
  Rows rows;
  std::string msg;
  ASSERT_RC(VELMO_OK, Run(prog, &rows, &msg)) << msg;
  // The rows are sorted because the order in which the groups come out is not being checked. The
  // sums are 1 + 2 + 3 = 6 for x and 10 + 20 = 30 for y.
  std::sort(rows.rows.begin(), rows.rows.end());
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (Row{"x", "6", "3 of 3 steps, a text longer than thirty bytes"}));
  EXPECT_EQ(rows.rows[1], (Row{"y", "30", "2 of 2 steps, a text longer than thirty bytes"}));

  // Groups released before AggNext finalize their contexts (no leak under the sanitizer), and
  // AggSet without a group makes the one-key group.
  EXPECT_EQ(Eval({{OP_AggReset, 0, 2},
                  S("5"),
                  {OP_AggSet, 0, 0},
                  S("7"),
                  I(1),
                  {OP_AggFunc, 0, 1, pSum, P3_POINTER},
                  {OP_AggGet, 0, 0}}),
            "5");
  ExpectError({{OP_AggReset, 0, 1}, S("1"), {OP_AggFunc, 0, 0, pSum, P3_POINTER}}, VELMO_FLAW,
              "illegal operation at 2");  // the cell number is a text
  ExpectError({{OP_AggReset, 0, 1}, I(0), {OP_AggFunc, 0, 0, pSum, P3_POINTER}}, VELMO_FLAW,
              "illegal operation at 2");  // no current group
}

// The result starts with the user data of the function definition, which shows that the right
// definition reached the call. A NULL argument arrives as a null pointer and has to be checked
// before it is appended.
void Joiner(velmo_fn_context* ctx, int nArg, const char** azArg) {
  std::string out = static_cast<const char*>(velmo_fn_user_data(ctx));
  for (int i = 0; i < nArg; i++) out += azArg[i] != nullptr ? azArg[i] : "<null>";
  velmo_result_text(ctx, out.c_str(), -1);
}
// With an argument the text set as the result becomes the error message; without one the machine
// supplies "user function error". Either way it is isError that turns the call into a failure.
void Failing(velmo_fn_context* ctx, int nArg, const char**) {
  if (nArg > 0) velmo_result_text(ctx, "bad input", -1);
  ctx->isError = true;
}
// Sets a long result, then a result taken from inside the first one.
void Suffix(velmo_fn_context* ctx, int, const char** azArg) {
  char* z = velmo_result_text(ctx, azArg[0], -1);
  if (z != nullptr) velmo_result_text(ctx, z + 5, -1);
}
void Halver(velmo_fn_context* ctx, int, const char** azArg) {
  velmo_result_real(ctx, atof(azArg[0]) / 2);
}

TEST_F(VmExecTest, FunctionCallsAndErrors) {
  char zTag[] = "f:";
  FuncDef join = {Joiner, nullptr, nullptr, -1, zTag, nullptr};
  FuncDef fail = {Failing, nullptr, nullptr, -1, nullptr, nullptr};
  FuncDef half = {Halver, nullptr, nullptr, 1, nullptr, nullptr};
  // The instruction holds the address of the definition, so the argument has to be a named object
  // that outlives the run. A FuncDef built in the call itself would be gone before the program
  // executes.
  auto P = [](const FuncDef& f) { return reinterpret_cast<const char*>(&f); };
  EXPECT_EQ(Eval({S("a"), Null(), I(3), {OP_Function, 3, 0, P(join), P3_POINTER}}), "f:a<null>3");
  std::string longArg(50, 'L');
  EXPECT_EQ(Eval({S(longArg.c_str()), {OP_Function, 1, 0, P(join), P3_POINTER}}), "f:" + longArg);
  EXPECT_EQ(Eval({{OP_Function, 0, 0, P(join), P3_POINTER}}), "f:");
  EXPECT_EQ(Eval({I(7), {OP_Function, 1, 0, P(half), P3_POINTER}}), "3.5");
  FuncDef suffix = {Suffix, nullptr, nullptr, 1, nullptr, nullptr};
  // Two lengths are used so that the overlapping copy is tried with a long first result of 50
  // bytes and with a short one of 10: "0123456789" leaves "56789".
  EXPECT_EQ(Eval({S(longArg.c_str()), {OP_Function, 1, 0, P(suffix), P3_POINTER}}),
            longArg.substr(5));
  EXPECT_EQ(Eval({S("0123456789"), {OP_Function, 1, 0, P(suffix), P3_POINTER}}), "56789");
  ExpectError({I(1), {OP_Function, 1, 0, P(fail), P3_POINTER}}, VELMO_LOGIC, "bad input");
  ExpectError({{OP_Function, 0, 0, P(fail), P3_POINTER}}, VELMO_LOGIC, "user function error");
  // A negative argument count is an illegal operation by itself, while a count of 2 on an empty
  // stack is reported as too few operands. Both are found before the function is called.
  ExpectError({{OP_Function, -1, 0, P(join), P3_POINTER}}, VELMO_FLAW, "illegal operation at 0");
  ExpectError({{OP_Function, 2, 0, P(join), P3_POINTER}}, VELMO_FLAW,
              "too few operands on stack at 0");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// I/O faults

// A failed read, write or sync at each point of a writing run ends it with a code; the file then
// holds the table as before the run, or with the new row only when the run succeeded. Each case
// runs in a child: a failed write leaves the pager's sticky error mask set.
TEST_F(VmExecTest, IoFaultsEndTheRunAndKeepTheFileConsistent) {
  int root = MakeTable({1, 2, 3});
  std::string big(3000, 'b');  // overflow pages
  // Each fault kind is tried at sixteen successive events. If a run has fewer events of that kind
  // than n, the fault does not strike and the run succeeds, so the checks below must accept both
  // outcomes.
  for (int kind : {VELMO_FAULT_READ, VELMO_FAULT_WRITE, VELMO_FAULT_SYNC}) {
    for (int n = 1; n <= 16; n++) {
      velmo_testing::RunInChild([&] {
        SCOPED_TRACE("fault kind " + std::to_string(kind) + " at event " + std::to_string(n));
        size_t before = Recnos(root).size();
        // The program goes through several kinds of storage work in one run: a checkpoint, a
        // record too large for one page, a temporary table, an integrity check that reads pages,
        // and the commit. The row with the check's result is collected, but its text is not
        // examined here.
        Vm* p = Build({{OP_Transaction},
                       {OP_Checkpoint},
                       {OP_OpenWrite, 0, root},
                       {OP_NewRecno, 0},
                       S(big.c_str()),
                       I(4),
                       {OP_MakeRecord, 2},
                       {OP_PutIntKey, 0, 1},
                       {OP_OpenTemp, 1, 1},
                       S("k"),
                       S(""),
                       {OP_PutStrKey, 1},
                       {OP_SetInsert, 0, 0, "2"},
                       {OP_IntegrityCk, 0},
                       {OP_Callback, 1},
                       {OP_Commit}});
        Rows rows;
        char* zErr = nullptr;
        // The program is built and the record count taken before the fault is armed, and it is
        // reset before anything is released. The events counted are therefore those of the run
        // alone.
        velmoFaultArm(kind, n, false);
        int rc = velmoVmExec(p, vm_test::RowCollector, &rows, &zErr, nullptr, nullptr);
        velmoFaultReset();
        velmoMemFree(zErr);
        velmoVmDelete(p);
        // The collector does not ask to stop, so a query abort would mean that a storage failure
        // had been reported under the wrong code. After either outcome the write transaction must
        // be over.
        EXPECT_NE(rc, VELMO_QUERY_ABORT);
        EXPECT_FALSE(db()->pMainBtree->inWrite);
        // A fresh handle reads the file itself, not this connection's cache.
        Btree* pFresh = nullptr;
        ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 10, &pFresh));
        BtCursor* pCur = nullptr;
        ASSERT_RC(VELMO_OK, velmoBtOpenCursor(pFresh, root, 0, &pCur));
        size_t count = 0;
        int end = 0;
        EXPECT_RC(VELMO_OK, velmoBtFirst(pCur, &end));
        // The bound of 100 ends the loop if a damaged file keeps the cursor from reaching its end.
        // The table should hold 3 or 4 records, so it does not affect a sound one.
        while (!end && count < 100) {
          count++;
          EXPECT_RC(VELMO_OK, velmoBtNext(pCur, &end));
        }
        (void)velmoBtCloseCursor(pCur);
        (void)velmoBtClose(pFresh);
        // Success means that all of the run is in the file, so the count goes from 3 to 4; any
        // error code means that none of it is. A row left behind by a failed run, or one missing
        // after a successful one, fails here.
        EXPECT_EQ(count, rc == VELMO_OK ? before + 1 : before) << "rc " << rc;
        // The leak check comes last, once the program, the message, the cursor and the second
        // handle have been released, so what it finds would be memory that a failing run did not
        // give back.
        EXPECT_TRUE(velmo_testing::NoLeaks());
      });
    }
  }
}
