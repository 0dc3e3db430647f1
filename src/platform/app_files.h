// Where this application's own things are named: its files in the user's
// data folder and its build's name. Any thread.
#pragma once

#include <string>

namespace zen {

class Bundle;
class UserDirectories;

// `name` in the application's own folder of the user's data folder
// ($XDG_DATA_HOME/<bundle identifier>/name); empty without either.
std::string appDataFile(const Bundle* bundle,
                        const UserDirectories* directories,
                        const std::string& name);

// "1.2 (7)": the short version and the build number, "?" for what is
// missing.
std::string buildName(const Bundle& bundle);

}  // namespace zen
