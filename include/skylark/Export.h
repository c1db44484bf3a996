// SKYLARK_API marks what the Skylark libraries export: the classes, functions and data that
// the public headers declare. The libraries are built with hidden visibility, so everything
// without the mark stays inside the library that defines it and may change in any release.
// A class with the mark exports its type information and virtual table with its members, so
// that its exceptions can be caught and its virtual functions overridden across a library
// boundary.
#pragma once

#define SKYLARK_API __attribute__((visibility("default")))
