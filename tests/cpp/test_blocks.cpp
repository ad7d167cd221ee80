#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "blocks.h"
#include "document.h"
#include "glyph_fixtures.h"

using namespace velko;
using namespace velko::test;

namespace {

const Rect kPageBox{0, 0, 595, 842};

const FontMap& fonts() {
  static const FontMap f = test_fonts();
  return f;
}

std::vector<G> line_at(std::vector<std::uint32_t> codes, double x0, double y) {
  return run(std::move(codes), x0, y);
}

void add(std::vector<G>& to, const std::vector<G>& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

TEST(Assemble, EmptyPage) {
  const auto [blocks, lines] = blocks::assemble(PageGlyphs{}, fonts(), {}, kPageBox, nullptr);
  EXPECT_TRUE(blocks.empty());
  EXPECT_TRUE(lines.empty());
}

TEST(Assemble, OneTextBlockPerRegionInReadingOrder) {
  // Two columns of two lines each; the left column's second line has an unresolved glyph.
  std::vector<G> g;
  const std::vector<std::uint32_t> word(20, kBeh);
  std::vector<std::uint32_t> broken(20, kTeh);
  broken[3] = kUnmapped;
  add(g, line_at(word, 0, 100));
  add(g, line_at(broken, 0, 88));
  add(g, line_at(std::vector<std::uint32_t>(20, kKaf), 120, 100));
  add(g, line_at(std::vector<std::uint32_t>(20, kMeem), 120, 88));
  const auto [blocks, lines] = blocks::assemble(page_of(g), fonts(), {}, kPageBox, nullptr);

  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(lines.size(), 4u);
  const auto& right = std::get<TextBlock>(blocks[0].value);
  const auto& left = std::get<TextBlock>(blocks[1].value);
  // Arabic page: the right-hand column is read first.
  EXPECT_EQ(right.reading_index, 0u);
  EXPECT_EQ(left.reading_index, 1u);
  EXPECT_EQ(blocks[0].reading_index(), 0u);
  EXPECT_EQ(blocks[1].reading_index(), 1u);
  EXPECT_EQ(right.bbox, (Rect{120, 85.5, 220, 107.5}));
  EXPECT_EQ(left.bbox, (Rect{0, 85.5, 100, 107.5}));

  const std::string kafs = utf8(std::u32string(20, U'\u0643'));
  const std::string meems = utf8(std::u32string(20, U'\u0645'));
  EXPECT_EQ(right.text(), kafs + "\n" + meems);
  EXPECT_EQ(blocks[0].text(), right.text());
  EXPECT_EQ(right.confidence, 1.0);
  EXPECT_DOUBLE_EQ(left.confidence, 1.0 - 1.0 / 40.0);
  EXPECT_EQ(left.lines[1].unresolved, 1u);

  // The page's lines follow the blocks' order.
  EXPECT_EQ(lines[0].text, kafs);
  EXPECT_EQ(lines[1].text, meems);
  EXPECT_EQ(lines[2].text, utf8(std::u32string(20, U'\u0628')));
  // visual position 3 of 20 is logical position 16, after 16 two-byte letters
  EXPECT_EQ(lines[3].text.find("\uFFFD"), 32u);
}

TEST(Assemble, LatinPageReadsLeftColumnFirst) {
  std::vector<G> g;
  add(g, line_at(std::vector<std::uint32_t>(20, kLatinA), 0, 100));
  add(g, line_at(std::vector<std::uint32_t>(20, kLatinA), 0, 88));
  add(g, line_at(std::vector<std::uint32_t>(20, kLatinB), 120, 100));
  add(g, line_at(std::vector<std::uint32_t>(20, kLatinB), 120, 88));
  const auto [blocks, lines] = blocks::assemble(page_of(g), fonts(), {}, kPageBox, nullptr);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text(), std::string(20, 'a') + "\n" + std::string(20, 'a'));
  EXPECT_EQ(blocks[1].text(), std::string(20, 'b') + "\n" + std::string(20, 'b'));
}

TEST(Assemble, SilentPageHasNoBlocks) {
  PageGlyphs page = page_of(run({kEmpty, kSpace, kReplacement}, 0));
  const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);
  EXPECT_TRUE(blocks.empty());
  EXPECT_TRUE(lines.empty());
}

TEST(TextBlock, TextAndConfidenceOfNoGlyphs) {
  TextBlock b;
  EXPECT_EQ(b.text(), "");
  EXPECT_EQ(b.confidence, 1.0);
  TextLine x, y;
  x.text = "a";
  y.text = "b";
  b.lines = {x, y};
  EXPECT_EQ(b.text(), "a\nb");
  EXPECT_EQ(Block{b}.text(), "a\nb");
}

namespace {

PlacedImage placed(std::string name, std::optional<Rect> box) {
  Image img;
  img.name = std::move(name);
  return PlacedImage{box, img};
}

std::string image_name(const Block& b) {
  const auto& img = std::get<ImageBlock>(b.value).image.image;
  return std::get<Image>(img).name;
}

}  // namespace

TEST(Assemble, ImagesTakeTheirPlacesInReadingOrder) {
  // Two paragraphs far apart with a figure between them, a full-page background, a figure
  // below all the text, and an image never painted.
  std::vector<G> g;
  add(g, line_at(std::vector<std::uint32_t>(20, kBeh), 100, 800));
  add(g, line_at(std::vector<std::uint32_t>(20, kTeh), 100, 500));
  const std::vector<PlacedImage> images = {
      placed("Unplaced", std::nullopt),
      placed("Figure", Rect{100, 600, 300, 750}),
      placed("Background", Rect{-10, -10, 605, 852}),
      placed("Below", Rect{0, 0, 400, 300}),
  };
  const auto [blocks, lines] = blocks::assemble(page_of(g), fonts(), images, kPageBox, nullptr);
  ASSERT_EQ(blocks.size(), 6u);
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].reading_index(), i);
  EXPECT_EQ(image_name(blocks[0]), "Background");
  EXPECT_TRUE(std::get<ImageBlock>(blocks[0].value).is_background);
  EXPECT_EQ(blocks[1].text(), utf8(std::u32string(20, U'\u0628')));
  EXPECT_EQ(image_name(blocks[2]), "Figure");
  EXPECT_FALSE(std::get<ImageBlock>(blocks[2].value).is_background);
  EXPECT_EQ(blocks[3].text(), utf8(std::u32string(20, U'\u062A')));
  EXPECT_EQ(image_name(blocks[4]), "Below");
  EXPECT_FALSE(std::get<ImageBlock>(blocks[4].value).is_background);
  EXPECT_EQ(image_name(blocks[5]), "Unplaced");
  EXPECT_EQ(blocks[5].text(), "");
  EXPECT_EQ(lines.size(), 2u);
}

TEST(Assemble, BackgroundThresholdIsSeventyPercentOfThePage) {
  const Rect page{0, 0, 100, 100};
  for (const auto& [height, background] : {std::pair{70.0, true}, std::pair{69.0, false}}) {
    const std::vector<PlacedImage> images = {placed("Im0", Rect{0, 0, 100, height})};
    const auto [blocks, lines] = blocks::assemble(PageGlyphs{}, fonts(), images, page, nullptr);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::get<ImageBlock>(blocks[0].value).is_background, background) << height;
  }
}

TEST(TableBlock, TextJoinsCellsByTabAndRowsByLineFeed) {
  TableBlock t;
  t.table.rows = {{Cell{"a", {}, 0, 0}, Cell{"b", {}, 0, 1}}, {Cell{"c", {}, 1, 0}, Cell{"", {}, 1, 1}}};
  EXPECT_EQ(t.text(), "a\tb\nc\t");
  EXPECT_EQ(t.table.column_count(), 2u);
  EXPECT_EQ(Table{}.column_count(), 0u);
  EXPECT_EQ(Block{t}.text(), "a\tb\nc\t");
}

// ---- Tables

namespace {

// Rules of a grid: every horizontal rule across the table, every vertical one down it.
std::vector<RuledLine> grid_rules(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<RuledLine> out;
  for (double y : ys) out.push_back(RuledLine{xs.front(), y, xs.back(), y});
  for (double x : xs) out.push_back(RuledLine{x, ys.front(), x, ys.back()});
  return out;
}

template <class T>
std::vector<const T*> blocks_of(const std::vector<Block>& blocks) {
  std::vector<const T*> out;
  for (const Block& b : blocks) {
    if (const T* t = std::get_if<T>(&b.value)) out.push_back(t);
  }
  return out;
}

std::string letters(char32_t c, std::size_t n) { return utf8(std::u32string(n, c)); }

// Cells 50 points wide from x 100, each letter by physical column.
const std::vector<std::uint32_t> kColumnCodes = {kBeh, kTeh, kKaf, kMeem};
const std::vector<char32_t> kColumnLetters = {U'\u0628', U'\u062A', U'\u0643', U'\u0645'};

// One cell's text: `n` glyphs of the column's letter, 20 points into the cell.
std::vector<G> cell_text(std::size_t column, double baseline, std::size_t n = 2) {
  return run(std::vector<std::uint32_t>(n, kColumnCodes[column]), 120 + 50.0 * column,
             baseline);
}

}  // namespace

TEST(AssembleTables, RuledTableInTheMiddleOfAColumn) {
  // Two lines of text, a ruled table of three rows and four columns, two more lines, all
  // one column of the page. Each table row is grouped as one line across the cells.
  std::vector<G> g;
  add(g, line_at(std::vector<std::uint32_t>(40, kNoon), 100, 700));
  add(g, line_at(std::vector<std::uint32_t>(40, kNoon), 100, 688));
  for (int r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) add(g, cell_text(c, 676 - 12.0 * r));
  }
  add(g, line_at(std::vector<std::uint32_t>(40, kNoon), 100, 640));
  add(g, line_at(std::vector<std::uint32_t>(20, kNoon), 100, 628));
  PageGlyphs page = page_of(g);
  page.ruled_lines = grid_rules({100, 150, 200, 250, 300}, {683, 671, 659, 647});
  const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);

  ASSERT_EQ(lines.size(), 7u);
  ASSERT_EQ(blocks.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].reading_index(), i);
  const auto& before = std::get<TextBlock>(blocks[0].value);
  const auto& table = std::get<TableBlock>(blocks[1].value).table;
  const auto& after = std::get<TextBlock>(blocks[2].value);
  EXPECT_EQ(before.lines.size(), 2u);
  EXPECT_EQ(after.lines.size(), 2u);
  EXPECT_EQ(after.lines[1].text, letters(U'\u0646', 20));
  // The blocks hold the page's own lines, not copies: those before the table's rows and
  // those after them.
  for (const auto& [block, first] : {std::pair{&before, 0u}, std::pair{&after, 5u}}) {
    for (std::size_t i = 0; i < block->lines.size(); ++i) {
      EXPECT_EQ(&block->lines[i], &lines[first + i]) << first + i;
    }
  }
  EXPECT_EQ(before.bbox, after.bbox);
  // Right to left: column 0 is the rightmost cell.
  const std::string row = letters(U'\u0645', 2) + "\t" + letters(U'\u0643', 2) + "\t" +
                          letters(U'\u062A', 2) + "\t" + letters(U'\u0628', 2);
  EXPECT_EQ(blocks[1].text(), row + "\n" + row + "\n" + row);
  EXPECT_EQ(table.rows[0][0].bbox, (Rect{250, 671, 300, 683}));
  EXPECT_EQ(table.confidence, 1.0);
}

TEST(AssembleTables, MostlyEmptyGridsStayText) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t filled;  // the first cells, row by row
    bool table;
  };
  const std::vector<Case> cases = {
      {"half of 12 cells filled", 3, 6, true},
      {"5 of 12 cells filled", 3, 5, false},
      {"4 of 8 cells filled", 2, 4, true},
      {"3 of 4 cells filled", 1, 3, false},
      {"no text in the grid", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<G> g;
    std::vector<double> ys = {683};
    for (std::size_t r = 0; r < c.rows; ++r) ys.push_back(683 - 12.0 * (r + 1));
    if (c.rows == 1) ys.push_back(ys.back() - 12);  // three rules: an empty second row
    for (std::size_t k = 0; k < c.filled; ++k) add(g, cell_text(k % 4, 676 - 12.0 * (k / 4)));
    add(g, line_at(std::vector<std::uint32_t>(40, kNoon), 100, 720));
    PageGlyphs page = page_of(g);
    page.ruled_lines = grid_rules({100, 150, 200, 250, 300}, ys);
    const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);
    const auto tables = blocks_of<TableBlock>(blocks);
    ASSERT_EQ(tables.size(), c.table ? 1u : 0u);
    std::size_t text_lines = 0;
    for (const TextBlock* t : blocks_of<TextBlock>(blocks)) text_lines += t->lines.size();
    if (c.table) {
      std::size_t non_empty = 0;
      for (const auto& row : tables[0]->table.rows) {
        for (const Cell& cell : row) non_empty += cell.text.empty() ? 0 : 1;
      }
      EXPECT_EQ(non_empty, c.filled);
      EXPECT_EQ(text_lines, 1u);
    } else {
      EXPECT_EQ(text_lines, lines.size());  // every line stays text
    }
  }
}

namespace {

// Five rows of four cells, 12 points apart from `top`: the glyphs of a table that rules
// may or may not frame.
std::vector<G> aligned_rows(double top, std::size_t rows = 5) {
  std::vector<G> g;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < 4; ++c) add(g, cell_text(c, top - 12.0 * r, 6));
  }
  return g;
}

}  // namespace

TEST(AssembleTables, BorderlessGridOverlappingARuledOneIsDropped) {
  // Without rules the aligned rows are found as a borderless table; framed by rules, the
  // same rows give one table only, the ruled one.
  const PageGlyphs bare = page_of(aligned_rows(676));
  auto [blocks, lines] = blocks::assemble(bare, fonts(), {}, kPageBox, nullptr);
  auto tables = blocks_of<TableBlock>(blocks);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->table.confidence, 0.5);
  EXPECT_EQ(tables[0]->table.rows.size(), 5u);
  EXPECT_EQ(tables[0]->table.rows[0][0].text, letters(U'\u0645', 6));
  EXPECT_TRUE(blocks_of<TextBlock>(blocks).empty());

  PageGlyphs ruled = bare;
  ruled.ruled_lines = grid_rules({100, 150, 200, 250, 300}, {683, 671, 659, 647, 635, 623});
  std::tie(blocks, lines) = blocks::assemble(ruled, fonts(), {}, kPageBox, nullptr);
  tables = blocks_of<TableBlock>(blocks);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->table.confidence, 1.0);
  EXPECT_EQ(tables[0]->table.rows.size(), 5u);
}

TEST(AssembleTables, TheFirstTableToClaimALineKeepsIt) {
  // A ruled table of two rows whose bottom rule is at y 600, holding one line (L, baseline
  // 600) across its four columns; right below, a borderless table whose top edge is the
  // same y 600. Both grids touch without overlapping, so both are kept, and both want L.
  // The ruled grid comes first and keeps L; it is emitted where L falls, before the
  // borderless table.
  std::vector<G> g = run(std::vector<std::uint32_t>(44, kNoon), 110, 600);
  add(g, aligned_rows(590));
  PageGlyphs page = page_of(g);
  page.ruled_lines = grid_rules({100, 160, 220, 280, 340}, {640, 620, 600});
  const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);
  ASSERT_EQ(blocks.size(), 2u);
  const auto& first = std::get<TableBlock>(blocks[0].value).table;
  const auto& second = std::get<TableBlock>(blocks[1].value).table;
  EXPECT_EQ(first.confidence, 1.0);
  EXPECT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[1][3].text, letters(U'\u0646', 10));  // L from x 110 to 160
  EXPECT_EQ(second.confidence, 0.5);
  EXPECT_EQ(second.rows.size(), 5u);
}

TEST(AssembleTables, ATitleAboveATightTableKeepsItsText) {
  // A centred title one row spacing (1.2 type sizes) above a borderless table: its line box
  // reaches into the table's box, but its glyphs are in no cell, so it stays text.
  std::vector<G> g = run(std::vector<std::uint32_t>(30, kNoon), 130, 688);
  add(g, aligned_rows(676));
  const auto [blocks, lines] = blocks::assemble(page_of(g), fonts(), {}, kPageBox, nullptr);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text(), letters(U'\u0646', 30));
  EXPECT_EQ(std::get<TableBlock>(blocks[1].value).table.rows.size(), 5u);
}

TEST(AssembleTables, ALineReachingOutOfARuledGridStaysText) {
  // Table rows grouped as lines across the columns; the second row's line runs on past the
  // table's right rule. The table shows the part inside it; the line itself stays text, so
  // nothing outside the table is lost.
  std::vector<G> g;
  for (int r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) add(g, cell_text(c, 676 - 12.0 * r));
  }
  add(g, run(std::vector<std::uint32_t>(8, kNoon), 310, 664));
  PageGlyphs page = page_of(g);
  page.ruled_lines = grid_rules({100, 150, 200, 250, 300}, {683, 671, 659, 647});
  const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);
  const auto tables = blocks_of<TableBlock>(blocks);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->table.rows[1][0].text, letters(U'\u0645', 2));
  const auto texts = blocks_of<TextBlock>(blocks);
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_EQ(texts[0]->lines.size(), 1u);
  EXPECT_NE(texts[0]->lines[0].text.find(letters(U'\u0646', 8)), std::string::npos);
}

TEST(AssembleTables, APageWithoutLinesHasNoTables) {
  PageGlyphs page;
  page.ruled_lines = grid_rules({100, 150, 200, 250}, {683, 671, 659, 647});
  const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);
  EXPECT_TRUE(blocks.empty());
  EXPECT_TRUE(lines.empty());
}

TEST(AssembleTables, RuledTableOfARealFileReadsRowByRow) {
  // A PDF with a paragraph, a three by three table ruled with thin filled rectangles
  // (rows) and stroked lines (columns), and a closing line. The font maps codes 1 to 4 to
  // beh, teh, kaf and meem.
  PdfBuilder b;
  const int cmap = b.add_stream("", "begincmap 4 beginbfchar <01> <0628> <02> <062A> "
                                    "<03> <0643> <04> <0645> endbfchar endcmap");
  const int font = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 "
                         "/Widths [500 500 500 500] /ToUnicode " + std::to_string(cmap) +
                         " 0 R >>");
  const std::string res = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
  std::string content =
      "100 699.75 300 0.5 re 100 679.75 300 0.5 re 100 659.75 300 0.5 re "
      "100 639.75 300 0.5 re f\n"
      "0.5 w 100 640 m 100 700 l 200 640 m 200 700 l 300 640 m 300 700 l "
      "400 640 m 400 700 l S\n"
      "BT /F1 12 Tf 1 0 0 1 300 730 Tm <04040404> Tj ET\n";
  // Row r holds r + 1 letters per cell: beh in the left column, teh, then kaf on the right.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      std::string codes;
      for (int k = 0; k <= r; ++k) codes += std::to_string(c + 1).insert(0, 1, '0');
      content += "BT /F1 12 Tf 1 0 0 1 " + std::to_string(120 + 100 * c) + " " +
                 std::to_string(686 - 20 * r) + " Tm <" + codes + "> Tj ET\n";
    }
  }
  content += "BT /F1 12 Tf 1 0 0 1 300 610 Tm <0404> Tj ET\n";
  auto doc = Document::open(simple_pdf(b, {PageSpec{content, res}}));
  ASSERT_TRUE(doc) << doc.error().message();
  const Page& page = doc.value().pages.at(0);
  const std::string beh = "\u0628", teh = "\u062A", kaf = "\u0643", meem = "\u0645";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string expected = times(meem, 4);
  for (int r = 1; r <= 3; ++r) {
    expected += "\n" + times(kaf, r) + "\t" + times(teh, r) + "\t" + times(beh, r);
  }
  expected += "\n" + times(meem, 2);
  EXPECT_EQ(page.text(), expected);
  const auto tables = blocks_of<TableBlock>(page.blocks);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->table.bbox, (Rect{100, 640, 400, 700}));
  EXPECT_EQ(tables[0]->table.column_count(), 3u);
}

TEST(AssembleTables, AWideTableOfFewLines) {
  // Three rows of twelve narrow cells, their texts too close for columns of the page: each
  // row is one line, and three lines fill 36 cells.
  std::vector<G> g;
  std::vector<double> xs;
  for (int c = 0; c <= 12; ++c) xs.push_back(100 + 30.0 * c);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 12; ++c) add(g, run({kBeh, kBeh, kBeh, kBeh, kBeh}, 102.5 + 30.0 * c, 676 - 12.0 * r));
  }
  PageGlyphs page = page_of(g);
  page.ruled_lines = grid_rules(xs, {683, 671, 659, 647});
  const auto [blocks, lines] = blocks::assemble(page, fonts(), {}, kPageBox, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  const auto tables = blocks_of<TableBlock>(blocks);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->table.rows.size(), 3u);
  EXPECT_EQ(tables[0]->table.column_count(), 12u);
  EXPECT_EQ(tables[0]->table.rows[2][11].text, letters(U'\u0628', 5));
}

TEST(FillFromGlyphs, EachCellReadsAsTheTextWithinItsBox) {
  // A borderless grid over glyphs, some on shared edges, a mark without advance, a glyph
  // with NaN coordinates: every cell holds exactly the page's text within the cell's box.
  std::vector<G> g = aligned_rows(676, 3);
  add(g, {G{kBeh, 147.5, 5, 676}, G{kTeh, 120, 5, 670}, G{kFatha, 122, 0, 664},
          G{kKaf, 195, 10, 658}});
  g.push_back(G{kMeem, std::numeric_limits<double>::quiet_NaN(), 5, 664});
  const PageGlyphs page = page_of(g);
  Grid grid;
  grid.xs = {100, 150, 200, 250, 300};
  grid.ys = {690, 670, 664, 650};
  grid.bbox = Rect{100, 650, 300, 690};
  grid.confidence = 0.5;
  grid.ruled = false;
  for (bool rtl : {true, false}) {
    const auto [table, taken] = blocks::fill_from_glyphs(grid, page, fonts(), {}, rtl);
    ASSERT_EQ(table.rows.size(), 3u);
    std::size_t filled = 0;
    for (const auto& row : table.rows) {
      ASSERT_EQ(row.size(), 4u);
      for (const Cell& cell : row) {
        EXPECT_EQ(cell.text, arabic::text_within(page, fonts(), cell.bbox));
        filled += cell.text.empty() ? 0 : 1;
      }
    }
    EXPECT_GE(filled, 8u);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(table.rows[0][rtl ? 3 : 0].bbox, (Rect{100, 670, 150, 690}));
  }
}

namespace {

// The text a cell's box holds, read plainly: the whole page prepared for this one box,
// the glyphs whose horizontal centre and baseline lie in it copied out in page order,
// grouped into lines, and each line built on its own with a table of glyph texts of its
// own.
std::string plain_cell_text(const PageGlyphs& page, const FontMap& f, const Rect& box) {
  std::vector<Placed> prepared = arabic::apply_actual_text(page);
  arabic::anchor_zero_advance(prepared, f);
  std::vector<Placed> inside;
  for (const Placed& p : prepared) {
    const double cx = p.glyph->x + 0.5 * p.glyph->width;
    const double y = p.glyph->y;
    if (cx >= box.x0 && cx <= box.x1 && y >= box.y0 && y <= box.y1) inside.push_back(p);
  }
  std::string text;
  for (const std::vector<Placed>& line : arabic::group_into_lines(inside)) {
    if (auto built = arabic::build_line(line, f)) {
      if (!text.empty()) text += ' ';
      text += built->text;
    }
  }
  return text;
}

// A page of a few rows of random glyphs in both fonts: letters, digits, Latin, spaces,
// marks without advance over the letter before them, and ActualText spans over random
// runs; and grids over it, some edges through glyph centres.
struct RandomTablePage {
  PageGlyphs page;
  std::vector<Grid> grids;
  std::size_t marks = 0;
};

RandomTablePage random_table_page(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  static const std::uint32_t kWide[] = {kBeh, kTeh, kKaf, kMeem, kNoon, kAlef, kLamAlef,
                                        kDigit1, kOneAI, kTwoAI, kLatinA, kSpace, kTatweel};
  static const std::uint32_t kMarks[] = {kFatha, kShadda};
  static const char* const kSpanTexts[] = {"\u0644\u0627", "x", "", "\u0628\u064E", "12"};
  RandomTablePage out;
  std::vector<G> g;
  const std::size_t rows = 2 + pick(6);
  for (std::size_t r = 0; r < rows; ++r) {
    double x = 100 + uniform(0, 10);
    const double y = 700 - 14.0 * static_cast<double>(r) + uniform(-1, 1);
    const std::size_t glyphs = 4 + pick(30);
    for (std::size_t k = 0; k < glyphs; ++k) {
      G glyph{kWide[pick(std::size(kWide))], x, 5, y};
      glyph.font = pick(4) == 0 ? "F2" : "F1";
      g.push_back(glyph);
      if (pick(4) == 0) {
        g.push_back(G{kMarks[pick(std::size(kMarks))], x + uniform(0, 5), 0, y});
        ++out.marks;
      }
      x += 5 + (pick(5) == 0 ? uniform(5, 30) : 0);
    }
  }
  out.page = page_of(g);
  const std::size_t spans = pick(5);
  for (std::size_t k = 0; k < spans; ++k) {
    const std::size_t start = pick(g.size());
    out.page.actual_texts.push_back({kSpanTexts[pick(std::size(kSpanTexts))], start,
                                     start + 1 + pick(4)});
  }
  const std::size_t grids = 1 + pick(3);
  for (std::size_t k = 0; k < grids; ++k) {
    Grid grid;
    grid.ruled = false;
    double x = 95 + uniform(0, 60);
    const std::size_t columns = 1 + pick(5);
    grid.xs.push_back(x);
    for (std::size_t c = 0; c < columns; ++c) {
      // Now and then an edge through a glyph's centre, which puts it in both cells.
      const Glyph& through = out.page.glyphs[pick(out.page.glyphs.size())];
      const double centre = through.x + 0.5 * through.width;
      x = pick(4) == 0 && centre > x ? centre : x + uniform(10, 60);
      grid.xs.push_back(x);
    }
    double y = 715 - uniform(0, 40);
    const std::size_t grid_rows = 1 + pick(5);
    grid.ys.push_back(y);
    for (std::size_t r = 0; r < grid_rows; ++r) {
      y -= uniform(5, 30);
      grid.ys.push_back(y);
    }
    grid.bbox = Rect{grid.xs.front(), grid.ys.back(), grid.xs.back(), grid.ys.front()};
    out.grids.push_back(std::move(grid));
  }
  return out;
}

}  // namespace

TEST(GlyphCells, ManyGridsOfAPageReadAsEachCellReadsAlone) {
  // One reader per page serves all its grids, with the document's table of glyph texts
  // that the page's lines were read with first (or, every other page, a table of its
  // own); every cell must read as the plain reading of its box does.
  std::mt19937 rng(13);
  arabic::GlyphTextCache document_texts;
  std::size_t cells = 0, filled = 0, marks = 0, spans = 0, grids = 0;
  for (int trial = 0; trial < 150; ++trial) {
    const RandomTablePage t = random_table_page(rng);
    (void)arabic::reconstruct_regions(t.page, fonts(), {}, nullptr, &document_texts);
    blocks::GlyphCellReader reader(t.page, fonts(), trial % 2 == 0 ? &document_texts : nullptr);
    for (const Grid& grid : t.grids) {
      const bool rtl = rng() % 2 == 0;
      const auto rows = blocks::glyph_cells(grid, reader, rtl);
      ASSERT_EQ(rows.size(), grid.ys.size() - 1);
      for (const auto& row : rows) {
        ASSERT_EQ(row.size(), grid.xs.size() - 1);
        for (const Cell& cell : row) {
          ASSERT_EQ(cell.text, plain_cell_text(t.page, fonts(), cell.bbox))
              << "trial " << trial << " cell " << cell.row << "," << cell.column;
          ++cells;
          filled += cell.text.empty() ? 0 : 1;
        }
      }
      ++grids;
    }
    marks += t.marks;
    spans += t.page.actual_texts.size();
  }
  // The pages did hold what the reading must keep apart.
  EXPECT_GT(grids, 250u);
  EXPECT_GT(filled, cells / 4);
  EXPECT_GT(marks, 500u);
  EXPECT_GT(spans, 200u);
}
