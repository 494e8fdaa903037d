// The screens of a running install engine shown as a browser would first see
// them, without the engine's page flow: the screen list is read from the
// engine, and each screen program is run here with method GET, in the
// engine's working directory and with its PATH, as the engine runs it. The
// engine's variables and screen position stay as they are. A screen run
// this way finds KDL_ANSWER_CHECK=1 in its environment and is to change
// nothing (the sample installer's install screen starts no job then).
#ifndef KDL_CLIENTS_SCREEN_PREVIEW_H_
#define KDL_CLIENTS_SCREEN_PREVIEW_H_

#include <string>
#include <vector>

struct engine_screens {
  std::vector<std::string> files;  // the list screens, in order
  std::string cwd;                 // the engine's working directory
  std::string path;                // the engine's PATH ("" when it has none)
};

// Reads the screen list of the engine on `socket` and where it runs its
// screens. False with the reason when the engine cannot be reached or its
// working directory cannot be read (it runs as another user).
bool read_engine_screens(const char* socket, engine_screens* out, std::string* error);

// What the screen program `file` prints on GET, run as described above; ""
// when it prints nothing or cannot be run. Changes this process's working
// directory and PATH to the engine's.
std::string preview_screen(const engine_screens& engine, const std::string& file);

#endif  // KDL_CLIENTS_SCREEN_PREVIEW_H_
