// Reads the list of bound App methods (name and argument count per line) and
// writes the shell's dispatch table and a plain name/id/count listing that
// other tools compare against. Refuses a list with duplicate names, colliding
// identifiers, a malformed line, or a method the page must never reach.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kPackagePath = "tavro-win/internal/desktop.App.";

uint32_t fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool validName(const std::string& n) {
  if (n.empty() || n[0] < 'A' || n[0] > 'Z') return false;
  for (char c : n) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gen_bound_methods LIST TABLE_OUT TSV_OUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << argv[1] << ": cannot read\n";
    return 1;
  }
  struct Entry {
    std::string name;
    uint32_t id;
    int args;
  };
  std::vector<Entry> entries;
  std::set<std::string> names;
  std::map<uint32_t, std::string> ids;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, extra;
    int args = -1;
    if (!(fields >> name)) continue;
    auto fail = [&](const std::string& why) {
      std::cerr << argv[1] << ":" << lineNo << ": " << why << "\n";
      return 1;
    };
    if (!(fields >> args) || (fields >> extra)) return fail("expected a name and an argument count");
    if (!validName(name)) return fail("not an exported method name: " + name);
    if (args < 0 || args > 8) return fail("argument count out of range");
    if (name == "StartTunnel" || name == "ServiceShutdown") return fail(name + " must not be bound");
    if (!names.insert(name).second) return fail("duplicate method " + name);
    uint32_t id = fnv1a(kPackagePath + name);
    auto [it, fresh] = ids.emplace(id, name);
    if (!fresh) return fail("identifier of " + name + " collides with " + it->second);
    entries.push_back({name, id, args});
  }
  std::ofstream table(argv[2]), tsv(argv[3]);
  table << "// Generated from bound-methods.txt; do not edit.\n";
  for (const auto& e : entries) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08Xu", e.id);
    table << "{\"" << e.name << "\", " << hex << ", " << e.args << "},\n";
    tsv << e.name << '\t' << e.id << '\t' << e.args << '\n';
  }
  if (!table || !tsv) {
    std::cerr << "cannot write the outputs\n";
    return 1;
  }
  return 0;
}
