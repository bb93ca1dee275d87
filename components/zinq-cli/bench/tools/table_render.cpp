// Reads tab-separated rows on standard input (the first row is the header) and prints them as
// a client table at natural widths: the process that the comparison times beside `column -t`.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "zinq/cli/table.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  zinq::cli::Table table = zinq::cli::new_table();
  table.set_dynamic_arrangement(false);
  std::string line;
  bool header = true;
  while (std::getline(std::cin, line)) {
    std::vector<zinq::cli::Cell> cells;
    std::size_t start = 0;
    while (true) {
      auto tab = line.find('\t', start);
      cells.emplace_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (header) {
      table.set_header(std::move(cells));
      header = false;
    } else {
      table.add_row(std::move(cells));
    }
  }
  const std::string out = table.render();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
