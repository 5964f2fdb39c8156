#pragma once

// Libraries the program loads when it first calls one of their functions,
// rather than when it starts: the start then does not wait for libraries the
// first page does not use.
//
// For each such library the build makes a stub for every function the
// program calls (OnDemand.cmake, from a list of the functions). A stub jumps
// through a slot of its own. The slot first leads to OmbraOnDemandResolve,
// which loads the library by its soname, finds the function, puts its address
// in the slot, and goes on into it with the caller's arguments; later calls
// jump straight to the function. The library is found where the dynamic
// loader would have found it at start: LD_LIBRARY_PATH as it was then, the
// program's RPATH, then the system's folders.

extern "C" {

// One library's stubs, as the generated code lays them out.
struct OmbraOnDemandLibrary {
    const char* soname;
    const char* const* names; // the functions, by slot
    void** slots;
    unsigned count;
    void* handle; // once loaded
};

// The address of the function of slot index, which it also stores in the
// slot. A library or function that cannot be found ends the process with
// the loader's message and the loader's exit code: the program cannot go on
// without it, as it could not have started.
void* OmbraOnDemandResolve(OmbraOnDemandLibrary* library, unsigned index);
}
