// The configuration file and the boot: the four keyword lines, the port base they name, the
// board reset and the boot file sent down the link.
#pragma once

#include <string>

#include "linkinterface/linkinte.h"

// What a configuration file leaves for the application object.
struct TConfiguration {
  std::string WholeCmdLine;      // the file's name, or the last SERVER_CMD_LINE value
  std::string NonServerCmdLine;  // empty, or the last SERVER_CMD_LINE value
  std::string MainWindowTitle = "Server";
  std::string BootFileName;
  bool DoReset = false;
  bool Serve = false;
};

// Removes the leading space characters; tabs and everything else stay.
void StripSpace(std::string& line);

// Reads the configuration file named by config.WholeCmdLine into config; a PORT_ADDR line sets
// the link's port addresses as it is read. Every fault ends the program through ErrorExit.
void ReadConfigFile(TConfiguration& config, TLinkInterface& link);

// The plain board reset, then the boot file's bytes down the link exactly as they are stored.
// A boot file that cannot be opened (for reading and writing), read or closed ends the program
// with BOOT_FILE_ERROR.
void BootNetwork(const std::string& boot_file_name, TLinkInterface& link);
