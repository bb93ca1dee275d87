// The upload's file walk, relative names and graph names.

#include <gtest/gtest.h>

#include "test_dirs.hpp"
#include "zinq/cli/upload.hpp"

namespace zinq::cli {
namespace upload_files_test {

using testing::TempDir;

// Names come back in the order the walk gave them, so the comparisons below check the sort as well
// as which files were picked.
std::vector<std::string> relative(const std::vector<std::filesystem::path>& files,
                                  const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(upload_relative_name(f, root));
  return out;
}

TEST(UploadFiles, WalkSkipsHiddenModulesImplTurtleAndLinks) {
  TempDir dir("zinq-walk");
  const auto root = dir.path() / "data";
  // Both x.TTL and Q.RQ have to drop out because extensions match in lower case only. Under impl
  // the extension decides: impl/e.ttl is skipped, while story/impl/f.nt is kept.
  for (const char* name : {"a.ttl", "sub/b.nt", ".hidden/c.ttl", "node_modules/d.ttl", "impl/e.ttl",
                           "notes.txt", "x.TTL", "Q.RQ", "story/q.rq", "story/impl/f.nt",
                           "sub/node_modules/deep/g.ttl", "z/.h.nt", "sub/a.trig", "sub/c.nq",
                           "sub/d.rdf"}) {
    dir.write(std::string("data/") + name, "");
  }
  // A link to a file, a link to a directory and a loop: none is followed.
  std::filesystem::create_symlink(root / "a.ttl", root / "link.ttl");
  std::filesystem::create_directory_symlink(root / "sub", root / "sublink");
  // This link leads from inside the tree back to its root, so a walk that followed it would list
  // the same files again through sub/loop.
  std::filesystem::create_directory_symlink(root, root / "sub" / "loop");
  const auto lists = collect_upload_files(root);
  EXPECT_EQ(relative(lists.rdf_files, root),
            (std::vector<std::string>{"a.ttl", "story/impl/f.nt", "sub/a.trig", "sub/b.nt", "sub/c.nq",
                                      "sub/d.rdf"}));
  EXPECT_EQ(relative(lists.query_files, root), (std::vector<std::string>{"story/q.rq"}));
}

TEST(UploadFiles, SortIsComponentWise) {
  TempDir dir("zinq-walk");
  // Byte order would put "a-b/x.ttl" before "a/x.ttl" ('-' < '/'); component order does not.
  dir.write("d/a-b/x.ttl", "");
  dir.write("d/a/x.ttl", "");
  const auto lists = collect_upload_files(dir.path() / "d");
  EXPECT_EQ(relative(lists.rdf_files, dir.path() / "d"), (std::vector<std::string>{"a/x.ttl", "a-b/x.ttl"}));
}

TEST(UploadFiles, SingleFileByExtensionAlone) {
  TempDir dir("zinq-walk");
  struct Case {
    std::string name;
    std::size_t rdf, queries;
  };
  // The directory rules don't apply to a path that is itself a file: impl/one.ttl counts here
  // though the walk skips impl/e.ttl. The name .ttl counts as nothing, since std::filesystem reads
  // a leading dot as part of the stem and finds no extension.
  for (const Case& c : std::vector<Case>{{"impl/one.ttl", 1, 0}, {"x.TTL", 0, 0}, {"q.rq", 0, 1},
                                         {".ttl", 0, 0}, {"f.trig", 1, 0}, {"notes.txt", 0, 0}}) {
    const auto file = dir.write(c.name, "");
    const auto lists = collect_upload_files(file);
    EXPECT_EQ(lists.rdf_files.size(), c.rdf) << c.name;
    EXPECT_EQ(lists.query_files.size(), c.queries) << c.name;
  }
  // A missing path gives two empty lists rather than an exception, so the caller sees it as
  // "nothing found".
  const auto none = collect_upload_files(dir.path() / "does-not-exist");
  EXPECT_TRUE(none.rdf_files.empty() && none.query_files.empty());
}

TEST(UploadFiles, RelativeNames) {
  EXPECT_EQ(upload_relative_name("data/use-case/foo.ttl", "data"), "use-case/foo.ttl");
  EXPECT_EQ(upload_relative_name("data/use-case/foo.ttl", "data/"), "use-case/foo.ttl");
  // A file that is its own root has an empty relative name; a single-file upload without a graph
  // option therefore ends up with the bare base as its graph.
  EXPECT_EQ(upload_relative_name("a.ttl", "a.ttl"), "");
  EXPECT_EQ(upload_relative_name("other/a.ttl", "data"), "other/a.ttl");
  // The byte 0xFF can't occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(upload_relative_name("d/bad\xff.ttl", "d"), "bad\xEF\xBF\xBD.ttl");
}

TEST(UploadFiles, GraphNamesHoldOnlyWhatAnIriMay) {
  struct Case {
    std::string name, want;
  };
  // The slash stays, so folders remain visible in the graph name, and a literal % becomes %25 so
  // that it can't be taken for an escape. Letters such as é pass as raw UTF-8, but U+FFFD is
  // escaped byte by byte because the IRI grammar leaves it out.
  for (const auto& c : std::vector<Case>{
           {"use-case/foo.ttl", "use-case/foo.ttl"},
           {"my file.ttl", "my%20file.ttl"},
           {"a<b>\"c\"{d}|e^`\\.nt", "a%3Cb%3E%22c%22%7Bd%7D%7Ce%5E%60%5C.nt"},
           {"q?x#y%z:w.ttl", "q%3Fx%23y%25z%3Aw.ttl"},
           {"caf\xC3\xA9.ttl", "caf\xC3\xA9.ttl"},
           {"bad\xEF\xBF\xBD.ttl", "bad%EF%BF%BD.ttl"},
           {"tab\tnl\n.ttl", "tab%09nl%0A.ttl"},
       }) {
    EXPECT_EQ(graph_name_for_iri(c.name), c.want) << c.name;
  }
}

}  // namespace upload_files_test
}  // namespace zinq::cli
