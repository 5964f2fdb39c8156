#pragma once

// The progress callback of the update-service client. It receives the user
// data it was registered with, the name of the item being fetched, a state
// (0 while downloading), the expected total size, the bytes received so far
// and the address of a flag the caller owns. Returning 0 cancels the fetch.
typedef int (*PylonProgressCallback)(void* userData, const char* name, int state, int totalSize,
                                     unsigned received, int* flag);
