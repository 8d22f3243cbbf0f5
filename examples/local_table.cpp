// A program that uses the engine through its components: it creates a table in a folder of its own,
// appends records, reads them back and runs an SQL query over them. It prints what it reads and exits
// with 1 when anything differs from what it wrote.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorquery.h"
#include "engine/components/vaskortable.h"

using namespace vaskor;

namespace {

struct TPerson {
  int32_t ID;
  std::string Name;
  std::string City;
};

int Run(const std::string& folder) {
  // A database component names a folder; tables and queries reach it by the database's name.
  TVASKORDatabase database(nullptr);
  database.SetDatabaseName("Demo");
  database.SetDirectory(folder);

  TVASKORTable table(nullptr);
  table.SetDatabaseName("Demo");
  table.SetTableName("people");
  table.FieldDefs().Add("ID", ftInteger, 0, true);
  table.FieldDefs().Add("Name", ftString, 30, true);
  table.FieldDefs().Add("City", ftString, 20);
  table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
  // Locale 0 (byte order), version 1.0, no encryption, 4 KB index pages, 512-byte BLOB blocks.
  table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");

  const std::vector<TPerson> people = {{1, "Ada", "Oslo"}, {2, "Bruno", "Lyon"}, {3, "Carla", "Oslo"}};
  table.Open();
  for (const TPerson& person : people) {
    table.Append();
    table.FieldByName("ID").SetAsInteger(person.ID);
    table.FieldByName("Name").SetAsString(person.Name);
    table.FieldByName("City").SetAsString(person.City);
    table.Post();
  }

  std::cout << "The table people, in the order of its primary index:\n";
  size_t read = 0;
  for (table.First(); !table.Eof(); table.Next()) {
    const TPerson& wrote = people.at(read++);
    const int32_t id = table.FieldByName("ID").AsInteger();
    const std::string name = table.FieldByName("Name").AsString();
    std::cout << "  " << id << " " << name << " " << table.FieldByName("City").AsString() << "\n";
    if (id != wrote.ID || name != wrote.Name) return 1;
  }
  table.Close();
  if (read != people.size()) return 1;

  TVASKORQuery query(nullptr);
  query.SetDatabaseName("Demo");
  query.SetSQLText("SELECT Name FROM people WHERE City = 'Oslo' ORDER BY Name DESC");
  query.Open();
  std::vector<std::string> names;
  for (query.First(); !query.Eof(); query.Next()) names.push_back(query.FieldByName("Name").AsString());
  query.Close();
  std::cout << "SELECT Name FROM people WHERE City = 'Oslo' ORDER BY Name DESC:\n";
  for (const std::string& name : names) std::cout << "  " << name << "\n";
  return names == std::vector<std::string>{"Carla", "Ada"} ? 0 : 1;
}

}  // namespace

int main() {
  // The table files (people.dat, people.idx) go to a folder of this run, removed at the end.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vaskor-local-table-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  int result = 1;
  try {
    result = Run(folder.string());
  } catch (const std::exception& error) {
    // Engine failures arrive as EVASKOREngineError, whose message carries the engine's error code.
    std::cerr << error.what() << "\n";
  }
  std::filesystem::remove_all(folder);
  std::cout << (result == 0 ? "local_table: done\n" : "local_table: FAILED\n");
  return result;
}
