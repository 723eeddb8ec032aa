// Messages on standard error in the journal's style: under the service
// manager a "<N>" priority prefix and no time stamp (the journal adds its
// own), by hand a time stamp and the level's name.
#ifndef KIRVANED_LOG_HPP
#define KIRVANED_LOG_HPP

#include <string>

namespace kirvaned {

enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void SetVerbose(bool verbose);
bool Verbose();
void Log(Level level, const std::string& message);

}  // namespace kirvaned

#endif
