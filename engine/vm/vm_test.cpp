// Tests of program assembly: labels, operand changes, the opcode names, the EXPLAIN listing and
// the instruction trace.
#include "vm.h"

#include <cstdio>
#include <string>

#include "vm_test_util.h"

namespace {

using vm_test::Ins;
using vm_test::Rows;

// These tests assemble small programs on the fixture's connection and check what comes out. Some
// add instructions one by one, others hand a whole list to Build. Most then read the program back
// through velmoVmExplain, which RowCollector turns into rows whose columns 0 to 4 are address,
// opcode, p1, p2 and p3; the two trace tests run it with velmoVmExec instead. RowCollector
// appends, so a Rows used for a second listing has to be cleared first. Each test deletes its
// program itself, before TearDown closes the database.
class VmTest : public vm_test::VmFixture {};

// Valid opcodes run from 1 to 113; the numbers just outside, 0 and 114, give a null name.
TEST_F(VmTest, NameTableHolds113NamesInOrder) {
  EXPECT_STREQ(velmoVmOpcodeName(OP_Transaction), "Transaction");
  EXPECT_STREQ(velmoVmOpcodeName(OP_IdxGE), "IdxGE");
  EXPECT_STREQ(velmoVmOpcodeName(OP_MemLoad), "MemLoad");
  EXPECT_STREQ(velmoVmOpcodeName(OP_SortCallback), "SortCallback");
  EXPECT_STREQ(velmoVmOpcodeName(OP_NullCallback), "NullCallback");
  EXPECT_STREQ(velmoVmOpcodeName(OP_Limit), "Limit");
  EXPECT_EQ(velmoVmOpcodeName(0), nullptr);
  EXPECT_EQ(velmoVmOpcodeName(114), nullptr);
  std::set<std::string> names;
  for (int i = 1; i <= VELMO_VM_N_OPCODE; i++) {
    // This must be an ASSERT: a null name would go on into a std::string, which is undefined
    // behaviour.
    ASSERT_NE(velmoVmOpcodeName(i), nullptr) << i;
    names.insert(velmoVmOpcodeName(i));
  }
  // The set drops duplicates, so a size of 113 shows that no two opcodes share a name.
  EXPECT_EQ(names.size(), 113u);
}

// Labels are negative numbers handed out from -1 downwards, so in p2 they can't be mistaken for
// addresses, which start at 0.
TEST_F(VmTest, LabelsResolveForwardAndBackward) {
  Vm* p = velmoVmCreate(db());
  int lEnd = velmoVmMakeLabel(p);
  int lTop = velmoVmMakeLabel(p);
  EXPECT_EQ(lEnd, -1);
  EXPECT_EQ(lTop, -2);
  velmoVmResolveLabel(p, lTop);  // bound to address 0
  velmoVmResolveLabel(p, lTop);  // again at the same address: harmless
  EXPECT_EQ(velmoVmAddOp(p, OP_Goto, 0, lEnd), 0);
  EXPECT_EQ(velmoVmAddOp(p, OP_Goto, 0, lTop), 1);  // already resolved: stored as 0
  EXPECT_EQ(velmoVmAddOp(p, OP_Goto, 0, lEnd), 2);
  EXPECT_EQ(velmoVmCurrentAddr(p), 3);
  // The next free address is 3, so both jumps to lEnd, at 0 and 2, must list 3, one past the last
  // instruction. The jump at 1 keeps its 0.
  velmoVmResolveLabel(p, lEnd);
  Rows rows;
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[0][3], "3");
  EXPECT_EQ(rows.rows[1][3], "0");
  EXPECT_EQ(rows.rows[2][3], "3");
  velmoVmDelete(p);
}

TEST_F(VmTest, OpListMakesNegativeTargetsRelative) {
  Vm* p = velmoVmCreate(db());
  // This filler puts the list at address 1, so a relative target differs from a plain index into
  // the list. A p2 of -1 becomes 1 + 0 = 1, and -2 becomes 1 + 1 = 2.
  velmoVmAddOp(p, OP_Noop, 0, 0);
  static const VmOpTemplate kList[] = {
      {OP_Integer, 1, 0, "one", 0}, {OP_Goto, 0, -1, nullptr, 0}, {OP_Goto, 0, -2, nullptr, 0}};
  EXPECT_EQ(velmoVmAddOpList(p, 3, kList), 1);
  Rows rows;
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[1][4], "one");
  EXPECT_EQ(rows.rows[2][3], "1");  // -1: the list's first instruction
  EXPECT_EQ(rows.rows[3][3], "2");
  velmoVmDelete(p);
}

TEST_F(VmTest, ChangeOperandsAndP3Kinds) {
  Vm* p = velmoVmCreate(db());
  velmoVmAddOp(p, OP_String, 0, 0);
  velmoVmAddOp(p, OP_String, 0, 0);
  velmoVmChangeP1(p, 0, 7);
  velmoVmChangeP2(p, 0, 8);
  velmoVmChangeP1(p, 99, 1);                 // out of range: nothing
  velmoVmChangeP3(p, -1, "hello world", 5);  // the last instruction, a private copy of 5 bytes
  velmoVmChangeP3(p, 0, "whole", 0);
  velmoVmChangeP3(p, 0, "  'it''s'  ", 0);
  // The text starts with a blank, not a quote, so dequoting leaves it as it is, as the first
  // listing shows.
  velmoVmDequoteP3(p, 0);
  Rows rows;
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  EXPECT_EQ(rows.rows[0], (vm_test::Row{"0", "String", "7", "8", "  'it''s'  "}));
  EXPECT_EQ(rows.rows[1][4], "hello");
  velmoVmChangeP3(p, 0, "'it''s'", P3_STATIC);
  velmoVmDequoteP3(p, 0);  // a static text is copied before it is changed
  velmoVmChangeP3(p, 1, "  select\t*\n from  t  ", P3_STATIC);
  // Each run of blanks, tabs and newlines shrinks to one space, and those at both ends go.
  velmoVmCompressSpace(p, 1);
  rows.rows.clear();
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  EXPECT_EQ(rows.rows[0][4], "it's");
  EXPECT_EQ(rows.rows[1][4], "select * from t");
  velmoVmChangeP3(p, 1, p->aOp[1].p3, 6);  // its own text: copied before it is freed
  velmoVmChangeP3(p, 0, "ab", 10);         // n beyond the text: the copy stops at its NUL
  rows.rows.clear();
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  EXPECT_EQ(rows.rows[0][4], "ab");
  EXPECT_EQ(rows.rows[1][4], "select");
  velmoVmChangeP3(p, 1, nullptr, 0);
  rows.rows.clear();
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  EXPECT_EQ(rows.rows[1][4], std::nullopt);
  velmoVmDelete(p);
}

TEST_F(VmTest, ExplainListsEveryInstructionAndStopsOnRequest) {
  // Only the address of this variable matters: the program is listed, never run, so nothing is
  // stored here.
  int32_t target = 0;
  Vm* p = Build({{OP_Integer, 5, 0, "5"},
                 {OP_CreateTable, 0, 0, reinterpret_cast<const char*>(&target), P3_POINTER},
                 {OP_Halt}});
  Rows rows;
  ASSERT_RC(VELMO_OK, velmoVmExplain(p, vm_test::RowCollector, &rows, nullptr));
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.names, (std::vector<std::string>{"addr", "opcode", "p1", "p2", "p3"}));
  EXPECT_EQ(rows.rows[0], (vm_test::Row{"0", "Integer", "5", "0", "5"}));
  char zPtr[64];
  snprintf(zPtr, sizeof zPtr, "ptr(%#llx)",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&target)));
  EXPECT_EQ(rows.rows[1][4], std::string(zPtr));
  // The "#" flag writes the 0x prefix for any nonzero value, and the address of a variable is
  // never zero.
  EXPECT_EQ(rows.rows[1][4]->substr(0, 6), "ptr(0x");
  EXPECT_EQ(rows.rows[2][4], std::nullopt);  // a null p3 is a null value, not a text
  Rows stop;
  // The collector returns 1 on its second row, which ends the listing with VELMO_QUERY_ABORT
  // before the Halt row is delivered.
  stop.stopAfter = 2;
  EXPECT_RC(VELMO_QUERY_ABORT, velmoVmExplain(p, vm_test::RowCollector, &stop, nullptr));
  EXPECT_EQ(stop.rows.size(), 2u);
  // With no callback the listing still succeeds.
  EXPECT_RC(VELMO_OK, velmoVmExplain(p, nullptr, nullptr, nullptr));
  velmoVmDelete(p);
}

// The trace of a small program, compared as a whole text.
TEST_F(VmTest, TraceWritesInstructionAndStackLines) {
  std::string path = dir_.File("trace.txt");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The stack lines show just the first 20 characters, with blanks as dots, so the tab appears
  // only in the instruction line.
  static const char kLong[] = "a text of more than twenty\tcharacters";
  // A stack line shows at most five entries, top first: after the second Integer of the last pair
  // there are six, and i:7 drops out. Concat joins 1 and 2 into "12", leaving five, and Pop 5
  // empties the stack, so no stack line follows it.
  Vm* p = Build({{OP_Integer, 7},
                 {OP_Integer, -3, 0, "-3"},
                 {OP_String, 0, 0, kLong},
                 {OP_String},
                 {OP_Dup, 1},
                 {OP_Add},  // the text and NULL: a real
                 {OP_Integer, 1},
                 {OP_Integer, 2},
                 {OP_Concat, 2, 0, ""},
                 {OP_Pop, 5},
                 {OP_Goto, 0, 11},
                 {OP_Halt}});
  velmoVmSetTrace(p, f);
  ASSERT_RC(VELMO_OK, velmoVmExec(p, nullptr, nullptr, nullptr, nullptr, nullptr));
  velmoVmDelete(p);
  // Closing flushes the buffered trace; read before this, the file could be incomplete.
  fclose(f);
  std::vector<uint8_t> bytes = velmo_testing::ReadFileBytes(path);
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text,
            "   0 Integer         7    0 \n"
            "Stack: i:7\n"
            "   1 Integer        -3    0 -3\n"
            "Stack: si:-3 i:7\n"
            "   2 String          0    0 a text of more than twenty\tcharacters\n"
            "Stack: t[a.text.of.more.than.] si:-3 i:7\n"
            "   3 String          0    0 \n"
            "Stack: NULL t[a.text.of.more.than.] si:-3 i:7\n"
            "   4 Dup             1    0 \n"
            "Stack: t[a.text.of.more.than.] NULL t[a.text.of.more.than.] si:-3 i:7\n"
            "   5 Add             0    0 \n"
            "Stack: r:0 t[a.text.of.more.than.] si:-3 i:7\n"
            "   6 Integer         1    0 \n"
            "Stack: i:1 r:0 t[a.text.of.more.than.] si:-3 i:7\n"
            "   7 Integer         2    0 \n"
            "Stack: i:2 i:1 r:0 t[a.text.of.more.than.] si:-3\n"
            "   8 Concat          2    0 \n"
            "Stack: z[12] r:0 t[a.text.of.more.than.] si:-3 i:7\n"
            "   9 Pop             5    0 \n"
            "  10 Goto            0   11 \n"
            "  11 Halt            0    0 \n");
}

TEST_F(VmTest, TraceShowsShortTextsAndPointers) {
  std::string path = dir_.File("trace.txt");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Concat puts the separator between the entries in push order, giving "12-3", and Dup 0 copies
  // the top entry. There is no Halt: running past the last instruction also ends with VELMO_OK.
  Vm* p = Build({{OP_Integer, 12}, {OP_Integer, 3}, {OP_Concat, 2, 0, "-"}, {OP_Dup, 0}});
  velmoVmSetTrace(p, f);
  ASSERT_RC(VELMO_OK, velmoVmExec(p, nullptr, nullptr, nullptr, nullptr, nullptr));
  velmoVmDelete(p);
  fclose(f);
  std::vector<uint8_t> bytes = velmo_testing::ReadFileBytes(path);
  std::string text(bytes.begin(), bytes.end());
  // The search text spans the whole line from "Stack: " to the newline, so the longer line after
  // Dup can't satisfy it.
  EXPECT_NE(text.find("Stack: z[12-3]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Stack: s[12-3] z[12-3]\n"), std::string::npos) << text;
}

}  // namespace
