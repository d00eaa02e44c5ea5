// Plays the desktop client for the watchdog's tests: writes every argument it
// was started with (argv[0] included), each ended by a NUL byte, to the file
// named by its first argument. The file appears complete or not at all.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string record = argv[1];
  const std::string temp = record + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return 3;
  for (int i = 0; i < argc; ++i) {
    std::fputs(argv[i], f);
    std::fputc('\0', f);
  }
  if (std::fclose(f) != 0) return 4;
  return std::rename(temp.c_str(), record.c_str()) == 0 ? 0 : 5;
}
