// docs/reference.md stays true: every function a built library exports is
// declared in its public header, and every declaration has its entry in the
// reference, under that header, with the same prototype. Nothing is listed
// that the header no longer declares.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Prototypes = std::map<std::string, std::string>;  // name -> prototype

// A path that cannot be opened gives an empty string, which the tests' emptiness checks then
// catch.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One spelling for a prototype: single blanks, none inside the brackets'
// edges or before a comma, "type* name" for pointers.
std::string normalise(std::string s) {
  // Example: "int  f ( char *p ,int n ) ;" becomes "int f (char* p,int n);". The blank before "("
  // stays, so the header and the reference must agree on it.
  s = std::regex_replace(s, std::regex(R"(\s+)"), " ");
  s = std::regex_replace(s, std::regex(R"(\s*\*\s*)"), "* ");
  s = std::regex_replace(s, std::regex(R"(\(\s+)"), "(");
  s = std::regex_replace(s, std::regex(R"(\s+([),;]))"), "$1");
  s = std::regex_replace(s, std::regex(R"(^\s+|\s+$)"), "");
  return s;
}

std::string name_of(const std::string& prototype) {
  std::smatch m;
  // Takes the first identifier directly before "(", so "int f (char* p);" gives "f". Text with no
  // "(" gives "", and all such entries share that one key.
  return std::regex_search(prototype, m, std::regex(R"(([A-Za-z_][A-Za-z0-9_]*)\s*\()")) ? m[1].str() : "";
}

// The functions a header declares with its export macro.
Prototypes header_declarations(const std::string& header) {
  std::string text = read_file(std::string(CORVANE_SOURCE_DIR) + "/include/corvane/" + header);
  // Comments and preprocessor lines are blanked first. Otherwise a commented-out declaration, or a
  // #define of an export macro, would match below.
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  text = std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");
  text = std::regex_replace(text, std::regex(R"((^|\n)[ \t]*#[^\n]*)"), "\n");
  Prototypes found;
  // Captures everything after the macro up to the next ";", across lines. It stops at braces so a
  // function body is not swallowed.
  const std::regex declaration(R"(\b(CORVLIB_API|LINEDRV_EXPORT|LINEDRV_TELNET_EXPORT|NETDRV_API)\s+([^;{}]+);)");
  for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
    const std::string prototype = normalise((*it)[2].str() + ";");
    // Entries are keyed by name, so a second declaration of the same name replaces the first.
    found[name_of(prototype)] = prototype;
  }
  return found;
}

// The reference's prototypes, by the header whose section ("## `corvane/x.h`")
// they stand in.
std::map<std::string, Prototypes> reference_entries() {
  std::istringstream in(read_file(std::string(CORVANE_SOURCE_DIR) + "/docs/reference.md"));
  std::map<std::string, Prototypes> sections;
  const std::regex section(R"(^## `corvane/([a-z_]+\.h)`)");
  std::string header, line, block;
  bool in_code = false;
  while (std::getline(in, line)) {
    std::smatch m;
    // A heading is only a section outside a code block. Lines like "## ..." inside an example are
    // left alone.
    if (!in_code && std::regex_search(line, m, section)) {
      header = m[1].str();
      // Creates the section even when it has no blocks, so the test can tell "no section" from "no
      // entry".
      sections[header];
    } else if (line.rfind("```c", 0) == 0) {
      in_code = true;
      block.clear();
    } else if (in_code && line.rfind("```", 0) == 0) {
      in_code = false;
      const std::string prototype = normalise(block);
      sections[header][name_of(prototype)] = prototype;
    } else if (in_code) {
      block += line + "\n";
    }
  }
  return sections;
}

// The functions the shared library exports (nm -D: defined code symbols).
std::set<std::string> exported_functions(const std::string& file) {
  std::set<std::string> names;
  // stderr is discarded. A missing file or a failed nm gives no lines, so the result is an empty
  // set.
  FILE* nm = popen(("nm -D --defined-only '" + file + "' 2>/dev/null").c_str(), "r");
  if (!nm) return names;
  char line[512];
  while (fgets(line, sizeof line, nm)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // nm lines read "address type name". Only T (code) and W (weak) symbols count, and lines with
    // fewer fields are skipped.
    if (fields >> address >> type >> name && (type == "T" || type == "W")) names.insert(name);
  }
  pclose(nm);
  return names;
}

struct Library {
  const char* name;
  const char* file;
  std::vector<std::string> headers;
};

void PrintTo(const Library& l, std::ostream* os) { *os << l.name; }

class Reference : public ::testing::TestWithParam<Library> {};

TEST_P(Reference, EveryExportIsDeclaredInItsHeader) {
  const Library& lib = GetParam();
  const std::set<std::string> exported = exported_functions(lib.file);
  // Without this check an empty nm result would pass both loops without testing anything.
  ASSERT_FALSE(exported.empty()) << "nm found no exports in " << lib.file;
  std::set<std::string> declared;
  for (const auto& header : lib.headers)
    for (const auto& [name, prototype] : header_declarations(header)) declared.insert(name);
  for (const auto& name : exported)
    EXPECT_TRUE(declared.count(name)) << lib.name << " exports " << name << ", which no public header declares";
  for (const auto& name : declared)
    EXPECT_TRUE(exported.count(name)) << name << " is declared but " << lib.name << " does not export it";
}

TEST_P(Reference, EveryDeclarationHasItsEntryWithTheSamePrototype) {
  const auto entries = reference_entries();
  for (const auto& header : GetParam().headers) {
    const Prototypes declared = header_declarations(header);
    // An empty header result, for example from a wrong path, fails here instead of passing every
    // check.
    ASSERT_FALSE(declared.empty()) << header;
    auto section = entries.find(header);
    ASSERT_NE(section, entries.end()) << "docs/reference.md has no section \"## `corvane/" << header << "`\"";
    for (const auto& [name, prototype] : declared) {
      auto entry = section->second.find(name);
      if (entry == section->second.end()) {
        ADD_FAILURE() << "docs/reference.md has no entry for " << name << " under corvane/" << header
                      << ": add \"### " << name << "\" with its prototype and what it does";
        continue;
      }
      EXPECT_EQ(entry->second, prototype) << "docs/reference.md shows another prototype for " << name;
    }
    // The reverse direction: every entry in the section must still be declared in the header.
    for (const auto& [name, prototype] : section->second)
      EXPECT_TRUE(declared.count(name)) << "docs/reference.md describes " << name << ", which corvane/" << header
                                        << " does not declare";
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, Reference,
                         ::testing::Values(Library{"libcorvlib.so", CORVANE_CORVLIB_FILE, {"corvlib.h"}},
                                           Library{"liblinedrv.so", CORVANE_LINEDRV_FILE,
                                                   {"linedrv.h", "linedrv_telnet.h"}},
                                           Library{"libnetdrv.so", CORVANE_NETDRV_FILE, {"netdrv.h"}}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // Strips "lib" and the suffix. "libcorvlib.so" has its '.' at index 10,
                           // so substr(3, 7) gives "corvlib".
                           return n.substr(3, n.find('.') - 3);
                         });

}  // namespace
