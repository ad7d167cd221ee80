// The structure tree as the access layer reads it: role mapping, kids of every kind, page
// inheritance, and trees built to hurt (cycles, depth, size, shared arrays).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "parser.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PdfBuilder;

namespace {

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// A document with `page_count` empty pages whose catalog entries a test supplies.
struct TaggedPdf {
  PdfBuilder b;
  int catalog = 0;
  int tree = 0;
  std::vector<int> pages;

  explicit TaggedPdf(int page_count = 2) {
    catalog = b.reserve();
    tree = b.reserve();
    for (int i = 0; i < page_count; ++i) {
      const int content = b.add_stream("", "");
      pages.push_back(b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 600 800] "
                            "/Contents " + ref(content) + " >>"));
    }
  }

  // /Pg naming the 1-based page n.
  std::string pg(int n) const { return "/Pg " + ref(pages[n - 1]); }

  // The structure read from the file whose catalog carries `entries`.
  RawStructure read(const std::string& entries) {
    std::string kids;
    for (int p : pages) kids += ref(p) + " ";
    b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " " + entries + " >>");
    auto pdf = Pdf::open(b.write(catalog));
    EXPECT_TRUE(pdf) << pdf.error().message();
    return pdf ? pdf.value().structure() : RawStructure{};
  }

  // The structure of a tree whose root has the given /K (and optional extra root entries).
  RawStructure read_root(const std::string& k, const std::string& root_extra = "") {
    const int root = b.add("<< /Type /StructTreeRoot /K " + k + " " + root_extra + " >>");
    return read("/StructTreeRoot " + ref(root) + " /MarkInfo << /Marked true >>");
  }
};

// One element as "kind[mcids]@page/depth", page "-" when absent.
std::string describe(const StructElement& e) {
  std::string s = e.kind + "[";
  for (std::size_t i = 0; i < e.mcids.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(e.mcids[i]);
  }
  s += "]@" + (e.page ? std::to_string(*e.page) : std::string("-")) + "/" +
       std::to_string(e.depth);
  return s;
}

std::vector<std::string> describe(const RawStructure& s) {
  std::vector<std::string> out;
  for (const StructElement& e : s.elements) out.push_back(describe(e));
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(Structure, UntaggedAndMarkInfo) {
  struct Case {
    const char* name;
    std::string entries;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"no tree, no mark info", "", false},
      {"mark info alone", "/MarkInfo << /Marked true >>", true},
      {"marked false", "/MarkInfo << /Marked false >>", false},
      {"marked not a boolean", "/MarkInfo << /Marked /true >>", false},
      {"mark info not a dictionary", "/MarkInfo [true]", false},
      {"tree root not a dictionary", "/StructTreeRoot [1 2] /MarkInfo << /Marked true >>", true},
      {"tree root dangling", "/StructTreeRoot 99 0 R", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedPdf t;
    const RawStructure s = t.read(c.entries);
    EXPECT_TRUE(s.elements.empty());
    EXPECT_EQ(s.marked, c.marked);
  }
  // Mark info reached through a reference.
  TaggedPdf t;
  const int info = t.b.add("<< /Marked true >>");
  EXPECT_TRUE(t.read("/MarkInfo " + ref(info)).marked);
}

TEST(Structure, RoleMapIsAppliedOneStep) {
  struct Case {
    const char* name;
    std::string role_map;
    Lines expected;  // for an element /S /Para
  };
  const std::vector<Case> cases = {
      {"no role map", "", {"Para[0]@1/1"}},
      {"mapped", "/RoleMap << /Para /P >>", {"P[0]@1/1"}},
      {"chain stops after one step", "/RoleMap << /Para /Normal /Normal /P >>", {"Normal[0]@1/1"}},
      {"mapped to itself", "/RoleMap << /Para /Para >>", {"Para[0]@1/1"}},
      {"loop", "/RoleMap << /Para /Other /Other /Para >>", {"Other[0]@1/1"}},
      {"value not a name", "/RoleMap << /Para (P) >>", {"Para[0]@1/1"}},
      {"role map not a dictionary", "/RoleMap [/Para /P]", {"Para[0]@1/1"}},
      {"value through a reference", "/RoleMap << /Para NAMEREF >>", {"H1[0]@1/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedPdf t;
    std::string map = c.role_map;
    if (auto at = map.find("NAMEREF"); at != std::string::npos) {
      map.replace(at, 7, ref(t.b.add("/H1")));
    }
    const int para = t.b.add("<< /S /Para " + t.pg(1) + " /K 0 >>");
    EXPECT_EQ(describe(t.read_root("[" + ref(para) + "]", map)), c.expected);
  }
}

TEST(Structure, KidsOfEveryKind) {
  struct Case {
    const char* name;
    std::string k;  // /K of one /P element on page 2
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"integers in order", "[0 1 2]", {"P[0,1,2]@2/1"}},
      {"single integer", "5", {"P[5]@2/1"}},
      {"marked-content reference", "[3 << /Type /MCR /MCID 7 >> 4]", {"P[3,7,4]@2/1"}},
      {"out-of-range integers", "[-1 4294967296 4294967295 2.5]", {"P[4294967295]@2/1"}},
      {"reference with a bad MCID is dropped", "[<< /Type /MCR /MCID -3 >> 1]", {"P[1]@2/1"}},
      {"MCID that is not an integer makes a child",
       "[<< /S /Span /MCID (x) /K 9 >>]", {"P[]@2/1", "Span[9]@2/2"}},
      {"object reference reads nothing", "[<< /Type /OBJR /Obj 1 0 R >> 6]", {"P[6]@2/1"}},
      {"wrong types", "[(str) /Name true null 1.5 [8] 0]", {"P[0]@2/1"}},
      {"K a string", "(0)", {"P[]@2/1"}},
      {"K a name", "/K", {"P[]@2/1"}},
      {"K a dictionary child", "<< /S /Span /K 3 >>", {"P[]@2/1", "Span[3]@2/2"}},
      {"K dangling", "77 0 R", {"P[]@2/1"}},
      {"K missing", "null", {"P[]@2/1"}},
      {"kid without a type", "[<< /K 4 >> 5]", {"P[5]@2/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedPdf t;
    const int p = t.b.add("<< /S /P " + t.pg(2) + " /K " + c.k + " >>");
    EXPECT_EQ(describe(t.read_root(ref(p))), c.expected);
  }
}

TEST(Structure, KidsThroughReferences) {
  TaggedPdf t;
  const int mcid = t.b.add("11");
  const int mcr = t.b.add("<< /Type /MCR /MCID 12 >>");
  const int array = t.b.add("[" + ref(mcid) + " " + ref(mcr) + " 13]");
  const int p = t.b.add("<< /S /P " + t.pg(1) + " /K " + ref(array) + " >>");
  EXPECT_EQ(describe(t.read_root(ref(p))), (Lines{"P[11,12,13]@1/1"}));
}

TEST(Structure, PagesAreInheritedFromTheNearestAncestor) {
  TaggedPdf t(3);
  const int inner = t.b.add("<< /S /P /K 2 >>");
  const int own = t.b.add("<< /S /P " + t.pg(3) + " /K 3 >>");
  const int sect =
      t.b.add("<< /S /Sect " + t.pg(2) + " /K [" + ref(inner) + " " + ref(own) + "] >>");
  const int orphan = t.b.add("<< /S /P /K 4 >>");
  const int not_a_page = t.b.add("<< /S /P /Pg " + ref(t.tree) + " /K 5 >>");
  const RawStructure s = t.read_root("[" + ref(sect) + " " + ref(orphan) + " " +
                                     ref(not_a_page) + "]");
  EXPECT_EQ(describe(s), (Lines{"Sect[]@2/1", "P[2]@2/2", "P[3]@3/2", "P[4]@-/1", "P[5]@-/1"}));
}

// A paragraph broken across a page break names its continuation with a marked-content
// reference carrying the next page; that content belongs to the next page, not to the
// paragraph's own.
TEST(Structure, MarkedContentOnAnotherPageIsKeptWithThatPage) {
  TaggedPdf t(3);
  const int p = t.b.add("<< /S /P " + t.pg(1) + " /K [4 5 << /Type /MCR " + t.pg(2) +
                        " /MCID 0 >> << /Type /MCR " + t.pg(1) + " /MCID 6 >> << /Type /MCR " +
                        t.pg(3) + " /MCID 1 >> << /Type /MCR " + t.pg(2) + " /MCID 2 >>] >>");
  const int next = t.b.add("<< /S /P " + t.pg(2) + " /K 3 >>");
  EXPECT_EQ(describe(t.read_root("[" + ref(p) + " " + ref(next) + "]")),
            (Lines{"P[4,5,6]@1/1", "P[0,2]@2/1", "P[1]@3/1", "P[3]@2/1"}));
}

TEST(Structure, SharedAndCyclicNodesAreReadOnce) {
  TaggedPdf t;
  // Two sections pointing at the same paragraph: it belongs to the first.
  const int shared = t.b.add("<< /S /P " + t.pg(1) + " /K 1 >>");
  const int a = t.b.add("<< /S /Sect /K " + ref(shared) + " >>");
  const int b = t.b.add("<< /S /Sect /K [" + ref(shared) + " 2] " + t.pg(1) + " >>");
  // A node whose kid is itself, one whose kid is its parent, and one pointing at the root.
  const int self = t.b.reserve();
  t.b.set(self, "<< /S /Div /K [" + ref(self) + " 3] " + t.pg(2) + " >>");
  const int parent = t.b.reserve();
  const int child = t.b.add("<< /S /Span /K [" + ref(parent) + " 4] >>");
  t.b.set(parent, "<< /S /Div " + t.pg(2) + " /K " + ref(child) + " >>");
  const int root = t.b.reserve();
  const int back = t.b.add("<< /S /Note /K [" + ref(root) + " 5] >>");
  t.b.set(root, "<< /Type /StructTreeRoot /K [" + ref(a) + " " + ref(b) + " " + ref(self) + " " +
                    ref(parent) + " " + ref(back) + "] >>");
  const RawStructure s = t.read("/StructTreeRoot " + ref(root));
  EXPECT_EQ(describe(s), (Lines{"Sect[]@-/1", "P[1]@1/2", "Sect[2]@1/1", "Div[3]@2/1",
                                "Div[]@2/1", "Span[4]@2/2", "Note[5]@-/1"}));
}

TEST(Structure, DepthIsBounded) {
  struct Case {
    const char* name;
    int levels;
    bool direct;  // nested dictionaries inside one object rather than references
  };
  const std::vector<Case> cases = {
      {"70 levels by reference", 70, false},
      {"10000 levels by reference", 10000, false},
      {"70 levels of direct dictionaries", 70, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedPdf t;
    std::string k;
    if (c.direct) {
      std::string node = "<< /S /P /K 0 >>";
      for (int i = 1; i < c.levels; ++i) {
        node = "<< /S /Div /K [" + node + " " + std::to_string(i) + "] >>";
      }
      k = node;
    } else {
      int below = t.b.add("<< /S /P /K 0 >>");
      for (int i = 1; i < c.levels; ++i) {
        below = t.b.add("<< /S /Div /K [" + ref(below) + " " + std::to_string(i) + "] >>");
      }
      k = ref(below);
    }
    const RawStructure s = t.read_root(k);
    // The root is depth 0; its kid depth 1; nodes down to depth 64 are read.
    ASSERT_EQ(s.elements.size(), 64u);
    EXPECT_EQ(s.elements.front().depth, 1u);
    EXPECT_EQ(s.elements.back().depth, 64u);
    const auto top = static_cast<std::uint32_t>(c.levels - 1);
    EXPECT_EQ(s.elements.front().mcids, std::vector<std::uint32_t>{top});
    for (std::size_t i = 1; i < s.elements.size(); ++i) {
      EXPECT_EQ(s.elements[i].depth, s.elements[i - 1].depth + 1);
    }
  }
}

TEST(Structure, LargeTreesStayLinear) {
  // 100,000 paragraphs under the root, half by reference, each with one MCID.
  TaggedPdf t;
  std::string kids;
  for (int i = 0; i < 100000; ++i) {
    const std::string node = "<< /S /P /K " + std::to_string(i) + " >>";
    kids += (i % 2 ? ref(t.b.add(node)) : node) + "\n";
  }
  const auto t0 = std::chrono::steady_clock::now();
  RawStructure s = t.read_root("[" + kids + "]");
  ASSERT_EQ(s.elements.size(), 100000u);
  EXPECT_EQ(s.elements[99999].mcids, std::vector<std::uint32_t>{99999});

  // One array object of 20,000 MCIDs named as /K by 20,000 nodes: read for the first node
  // only, so the output stays the size of the file rather than its square.
  TaggedPdf shared;
  std::string mcids;
  for (int i = 0; i < 20000; ++i) mcids += std::to_string(i) + " ";
  const int array = shared.b.add("[" + mcids + "]");
  kids.clear();
  for (int i = 0; i < 20000; ++i) kids += "<< /S /P /K " + ref(array) + " >>\n";
  s = shared.read_root("[" + kids + "]");
  ASSERT_EQ(s.elements.size(), 20000u);
  EXPECT_EQ(s.elements[0].mcids.size(), 20000u);
  std::size_t total = 0;
  for (const StructElement& e : s.elements) total += e.mcids.size();
  EXPECT_EQ(total, 20000u);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 20000);
}

TEST(Structure, DamagedTreesReadAsFarAsTheyGo) {
  TaggedPdf t;
  const int good = t.b.add("<< /S /P " + t.pg(1) + " /K 1 >>");
  const int stream = t.b.add_stream("/S /P /K 2", "data");
  // A root whose /K is one good paragraph, a stream, a dangling reference and a number.
  const RawStructure s =
      t.read_root("[" + ref(good) + " " + ref(stream) + " 98 0 R 3.5 << /S /H1 /K 4 >>]");
  EXPECT_EQ(describe(s), (Lines{"P[1]@1/1", "H1[4]@-/1"}));
}
