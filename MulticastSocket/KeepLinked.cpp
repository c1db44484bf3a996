// Linked into every program that links the component, ahead of the library. This reference is
// the one use of the library that such a program is sure to make, so that a linker that drops
// unused libraries keeps it, and its load hook runs, even in a program that only reads forms.

// Defined by the library's load hook.
extern "C" const char skylark_multicast_unit;

extern "C" {
extern const char* const skylark_multicast_keep;
const char* const skylark_multicast_keep = &skylark_multicast_unit;
}
