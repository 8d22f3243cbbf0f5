// A program that hosts a database server on the loopback address and reads a table through it. Run
// without arguments it creates a table, writes the server's configuration file with the default
// administrator's password changed and a database that publishes the table, starts a server engine
// on 127.0.0.1 at ports the system picks, runs itself as a client (`served_table client PORT PASSWORD`),
// and stops the server once the client has ended. The client logs in as the administrator, opens the
// table remotely and reads it; the default password no longer logs in.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorengine.h"
#include "engine/components/vaskorsession.h"
#include "engine/components/vaskortable.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/config/serverconfig.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"

using namespace vaskor;

namespace {

const std::vector<std::string> kNames = {"Ada", "Bruno", "Carla"};

// ---- The server side

void CreateTable(const std::string& folder) {
  TVASKORDatabase database(nullptr);
  database.SetDatabaseName("Local");
  database.SetDirectory(folder);
  TVASKORTable table(nullptr);
  table.SetDatabaseName("Local");
  table.SetTableName("people");
  table.FieldDefs().Add("ID", ftInteger, 0, true);
  table.FieldDefs().Add("Name", ftString, 30, true);
  table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
  table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
  table.Open();
  for (size_t i = 0; i < kNames.size(); ++i) {
    table.Append();
    table.FieldByName("ID").SetAsInteger(static_cast<int32_t>(i + 1));
    table.FieldByName("Name").SetAsString(kNames[i]);
    table.Post();
  }
}

// The configuration file is written before the server first starts, so the server never listens with
// the default administrator's password. Every change is saved to the file at once.
void WriteConfiguration(const std::string& fileName, const std::string& adminPassword,
                        const std::string& dataFolder) {
  TConfiguration config;
  config.SetFileName(ConfigurationFileName(fileName));
  config.Load();  // the defaults: user Admin, every client address allowed
  if (!config.SetUserPassword("Admin", adminPassword)) throw std::runtime_error("no user Admin");
  bool folderFailed = false;
  if (!config.AddDatabase("Demo", "the example's table", dataFolder, folderFailed))
    throw std::runtime_error("the database Demo was not added");
}

int Serve(const std::string& program) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vaskor-served-table-" + std::to_string(getpid()));
  const std::string dataFolder = (folder / "data").string();
  const std::string configFile = (folder / "korsvc.scf").string();
  const std::string adminPassword = "a-password-of-this-run";
  std::filesystem::create_directories(dataFolder);
  int result = 1;
  try {
    CreateTable(dataFolder);
    WriteConfiguration(configFile, adminPassword, dataFolder);

    // The engine type and the server settings may change only while the engine is inactive.
    TVASKOREngine engine(nullptr);
    engine.SetActive(false);
    TVASKOREngineInstance& settings = engine.Instance();
    settings.SetEngineType(etServer);
    settings.SetServerMainAddress("127.0.0.1");
    settings.SetServerMainPort(0);  // 0: the system picks a free port
    settings.SetServerAdminAddress("127.0.0.1");
    settings.SetServerAdminPort(0);
    settings.SetServerConfigFileName(configFile);
    engine.SetActive(true);  // both ports listen from here on

    auto* server = dynamic_cast<TDataServer*>(settings.DataEngine().Server());
    const int32_t port = server->MainPort();
    std::cout << "server: listening on 127.0.0.1 port " << port << " (administration port "
              << server->AdminPort() << ")" << std::endl;
    const std::string command =
        "'" + program + "' client " + std::to_string(port) + " '" + adminPassword + "'";
    const int status = std::system(command.c_str());
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    engine.SetActive(false);
    std::cout << "server: stopped\n";
  } catch (const std::exception& error) {
    std::cerr << "server: " << error.what() << "\n";
  }
  std::filesystem::remove_all(folder);
  return result;
}

// ---- The client side

// A remote session aimed at the server, logged in as the administrator.
void AimSession(TVASKORSession& session, int32_t port, const std::string& password) {
  session.SetSessionType(stRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(port);
  session.SetRemoteUser("Admin");
  session.SetRemotePassword(password);
}

int Client(int32_t port, const std::string& password) {
  // The default password was changed before the server started: it logs in no more.
  {
    TVASKORSession session(nullptr);
    session.SetSessionName("Refused");
    AimSession(session, port, "PLOvank");
    try {
      session.SetActive(true);
      std::cout << "client: the default password still logs in\n";
      return 1;
    } catch (const EVASKOREngineError& error) {
      std::cout << "client: the default password is refused (engine error " << error.ErrorCode << ")\n";
      if (error.ErrorCode != VASKOR_REMOTEINVLOGIN) return 1;
    }
  }

  TVASKORSession session(nullptr);
  session.SetSessionName("Remote");
  AimSession(session, port, password);
  // A database component of a remote session names a database the server publishes.
  TVASKORDatabase database(nullptr);
  database.SetSessionName("Remote");
  database.SetDatabaseName("Far");
  database.SetRemoteDatabase("Demo");
  TVASKORTable table(nullptr);
  table.SetSessionName("Remote");
  table.SetDatabaseName("Far");
  table.SetTableName("people");
  table.Open();
  std::vector<std::string> names;
  for (table.First(); !table.Eof(); table.Next()) {
    names.push_back(table.FieldByName("Name").AsString());
    std::cout << "client: " << table.FieldByName("ID").AsInteger() << " " << names.back() << "\n";
  }
  table.Close();
  return names == kNames ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  int result = 1;
  if (argc == 4 && std::string(argv[1]) == "client") {
    try {
      result = Client(std::stoi(argv[2]), argv[3]);
    } catch (const std::exception& error) {
      std::cerr << "client: " << error.what() << "\n";
    }
  } else {
    result = Serve(argv[0]);
  }
  std::cout << (argc == 4 ? "client" : "served_table") << (result == 0 ? ": done\n" : ": FAILED\n");
  return result;
}
