// qvlib/identity_internal.h - identity steps of initialisation.
#ifndef QVLIB_IDENTITY_INTERNAL_H
#define QVLIB_IDENTITY_INTERNAL_H

namespace qv {

// Sets the program name to the last component of path.
void SetProgramName(const char* path);

// Computes the version string, kernel version and description, and host name.
void InitIdentity();

}  // namespace qv

#endif  // QVLIB_IDENTITY_INTERNAL_H
