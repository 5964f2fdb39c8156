#include "app/Zip.h"
int UnzipToFolder(const std::filesystem::path&, const std::filesystem::path&, std::string*) { return 1; }
