/**
 * @defgroup qvlib_config Configuration
 * qvlib/config.h - configuration files and the process-wide configuration
 * key store.
 *
 * The reader turns configuration text into logical lines split into
 * arguments and hands each line to the caller's handler. The syntax, read
 * byte by byte (no character decoding; LF ends a line):
 *   - arguments are separated by blanks: TAB, VT, FF, CR, space and the
 *     Latin-1 no-break space (0xA0);
 *   - a backslash takes the next byte literally ("\ " is a space inside an
 *     argument, "\n" outside quotes is the letter n); a backslash before LF
 *     continues the logical line on the next physical line;
 *   - double quotes enclose blanks and '#'; inside them "\n" is a line feed
 *     and "\t" a tab. Quoted and unquoted parts written without a blank
 *     between them make one argument; "" alone is an empty argument;
 *   - an unescaped '#' outside quotes starts a comment up to the end of the
 *     line (a comment ending with a backslash goes on to the next line);
 *   - a line "include PATH" reads another file in its place: a PATH that
 *     does not start with '/' is relative to the directory of the including
 *     file's name as given; includes nest at most 30 levels below the file
 *     the caller named, and are refused in text read from a buffer.
 * The text must end with a line end: input that stops inside an argument,
 * quotes, a comment or after a backslash is an error. A NUL byte inside an
 * argument is an error too (a NUL-terminated argument could not carry it).
 *
 * Reader results: 0 success; -1 the handler returned 0 (nothing logged);
 * -2 the file cannot be read (the read's error stays pending); -4 a
 * syntax error or a refused include. Syntax errors are logged at level 3
 * ("unmatched \" in configuration file ...", "premature end of ...") and
 * also left pending with code QV_ERR_INVALID and the same text.
 *
 * The key store is one table of string keys and values, shared by the whole
 * process and guarded by one re-entrant lock. Key files are configuration
 * text whose lines are a key and a value (further arguments are joined to
 * the value with single spaces). When one load brings the same key several
 * times, or a key that is already stored, the LAST one read wins, as a user
 * editing a file expects. Every change raises the change serial and records
 * its time; other threads wait for changes with ConfigWaitForChange. Keys
 * starting with '@' are read-only special keys:
 *   \@serial    the change serial (also visited by ConfigKeyEnumerate)
 *   \@count     the number of entries (also visited)
 *   \@modified  the time of the last change, microseconds since 1601 (also
 *              visited; 0 before the first change)
 *   \@qvarch    "amd64-win64"
 *   \@qvversion the library's version string
 *   \@qvbranch  the library's branch; undefined when it has none
 *   \@qvmajor, \@qvminor, \@qvbuild  the version numbers ("6", "0", "14965")
 * Any other '@' key is undefined.
 *
 * Texts handed out through output byte arrays are followed by a NUL byte
 * that is not counted. Store functions return 1 for success or change and 0
 * otherwise; the typed getters never raise (they return the default). All
 * functions are thread-safe. Enumeration callbacks and merge producers run
 * with the store's lock held: they may read keys, but must neither change
 * the store nor wait for a change.
 *
 * @{
 */
#ifndef QVLIB_CONFIG_H
#define QVLIB_CONFIG_H

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/* ---- configuration file reader -------------------------------------------- */

/** Called once per logical line with the caller's arg, the name of the file
 * the line was read from (NULL for a buffer), the number of the physical
 * line on which the logical line ends (from 1), and the arguments: argc >= 1
 * NUL-terminated strings, argv[argc] NULL. The strings and the array belong
 * to the reader and are valid only during the call. Return 0 to stop the
 * reading (which then returns -1), anything else to go on. */
typedef int32_t (*ConfigLineHandler)(void* arg, const char* fileName, int32_t line, int32_t argc,
                                     char** argv);

/** Reads the named file whole into memory (an empty or missing file gives
 * -2) and calls handler for each line. A file that another process rewrites
 * meanwhile gives the text it held at one moment, or -2 (EAGAIN when it kept
 * changing). Result as described above. No state is shared between calls:
 * thread-safe. */
QV_API int32_t ReadConfigFile(const char* fileName, ConfigLineHandler handler, void* arg);

/** Reads length bytes of text from a buffer (no file name; include is
 * refused). An empty buffer gives 0 without a call of the handler. */
QV_API int32_t ReadConfigFileFromBuffer(const char* buffer, uint32_t length,
                                        ConfigLineHandler handler, void* arg);

/** The common worker (not a call-site function, despite its name): with a
 * NULL buffer reads the named file, else the buffer, fileName then serving
 * in messages and as the base of relative includes (NULL: a buffer, include
 * refused). depth is the include level of this text (0 for the caller's). */
QV_API int32_t ReadConfigFile_(const char* fileName, const char* buffer, uint32_t length,
                               int32_t depth, ConfigLineHandler handler, void* arg);

/* ---- loading the key store --------------------------------------------------- */

/** Loads a key file. On any failure the entries it brought are dropped again;
 * the store still counts a change. The file is read whole, as ReadConfigFile
 * reads it. 1 loaded, 0 failed: a file that cannot be read (or is empty)
 * adds "cannot open configuration file \"PATH\"" to the read's error; a line with fewer than two arguments raises code QV_ERR_GENERAL
 * "parse error line N: expected 2 arguments, got M"; syntax errors are
 * logged and raised by the reader. Include directives are refused in key
 * text (it is read as an in-memory file). */
QV_API int32_t LoadConfigurationFile(const char* path);

/** The same after first removing every key that starts with prefix (NULL:
 * none; "" removes every key). The removal stands even if the load fails. */
QV_API int32_t LoadConfigurationFilePrefixed(const char* path, const char* prefix);

/** @{ */
/** Loads key text from a buffer of length bytes, as LoadConfigurationFile. */
QV_API int32_t LoadConfigurationKeys(const char* buffer, uint32_t length);
QV_API int32_t LoadConfigurationKeysPrefixed(const char* buffer, uint32_t length,
                                             const char* prefix);
/** @} */

/** There is no registry on this platform: always 0 with the platform error
 * ENOSYS pending; the store is unchanged but counts a change. root stands
 * for an open registry key and is not used. */
QV_API int32_t LoadConfigurationFromRegistry(void* root, const char* path);

/* ---- reading and changing keys ------------------------------------------------- */

/** Appends the key's value (or defaultValue when the key is undefined) after
 * out's current contents and returns out's data; NULL (out unchanged) when
 * the key is undefined and defaultValue is NULL. */
QV_API char* ConfigKeyGetString(const char* key, const char* defaultValue, UByteArray* out);

/** Sets, replaces or deletes one key. value NULL deletes it; otherwise an
 * absent key is added, and a present one gets the new value only when
 * replace is nonzero. When oldValue is not NULL it receives the value the
 * key had ("" when it was absent). Special '@' keys cannot be set. 1 if the
 * store changed (and the serial moved), else 0. */
QV_API int32_t ConfigKeySetString(const char* key, const char* value, uint32_t replace,
                                  UByteArray* oldValue);

/** @{ */
/** Adds an absent key (a present one is left alone); adds or replaces;
 * deletes. 1 if the store changed, else 0. */
QV_API int32_t ConfigKeyAddString(const char* key, const char* value);
QV_API int32_t ConfigKeyReplaceString(const char* key, const char* value);
QV_API int32_t ConfigKeyDelete(const char* key);
/** @} */

/** Removes every key that starts with prefix (NULL or "": every key) and
 * counts a change even when none matched. Returns 1. */
QV_API int32_t ConfigKeyRemove(const char* prefix);

/** Called with each visited key and its value (valid during the call);
 * return 0 to stop. */
typedef int32_t (*ConfigEnumerateCallback)(void* arg, const char* key, const char* value);

/** Visits \@serial, \@count and \@modified (those starting with prefix), then
 * every stored key starting with prefix in unsigned byte order (NULL or "":
 * all). 1 if the callback was called at least once, else 0. */
QV_API int32_t ConfigKeyEnumerate(ConfigEnumerateCallback callback, void* arg, const char* prefix);

/** Stores the next change through key and value (both borrowed: the store
 * copies them) and returns nonzero to be called again; a NULL key ends the
 * merge, a NULL value deletes the key. A pair given with result 0 is still
 * applied, and is the last. */
typedef int32_t (*ConfigMergeProducer)(void* arg, const char** key, const char** value);

/** Adds or replaces (or deletes) every pair the producer gives, under one
 * holding of the lock; one change is counted for the whole merge. 1 if the
 * store changed, else 0 (also for a NULL producer). */
QV_API int32_t ConfigKeyMerge(ConfigMergeProducer producer, void* arg);

/** Enumerates (when callback is not NULL) and then merges (when producer is
 * not NULL), with no other change in between. Returns 1. */
QV_API int32_t ConfigKeyEnumerateAndMerge(ConfigEnumerateCallback callback,
                                          ConfigMergeProducer producer, void* arg,
                                          const char* prefix);

/** Removes the keys starting with prefix (when prefix is not NULL; "" is
 * every key) and merges the producer's pairs (when it is not NULL), as one
 * change. 1 if anything changed, else 0. */
QV_API int32_t ConfigKeyRemoveAndMerge(ConfigMergeProducer producer, void* arg,
                                       const char* prefix);

/** Waits until the change serial differs from serial (read it from \@serial,
 * for example with ConfigKeyGetULong), for at most timeout milliseconds (0
 * or less: without limit). 1 if it differs, 0 if the time ran out. Must not
 * be called from an enumeration callback or merge producer. */
QV_API int32_t ConfigWaitForChange(uint64_t serial, int32_t timeout);

/* ---- typed getters ---------------------------------------------------------------- */

/** @{ */
/** Each returns defaultValue when the key is undefined, its value is empty or
 * the value does not have the exact form below (no blanks, no '+'):
 *   Boolean  1 for exactly "true", else 0 (the default only when undefined)
 *   Int      optional '-' and decimal digits, -2147483648..2147483647
 *   UInt     decimal digits, 0..4294967295
 *   Long     optional '-' and decimal digits, the signed 64-bit range
 *   ULong    decimal digits, the unsigned 64-bit range */
QV_API int32_t ConfigKeyGetBoolean(const char* key, int32_t defaultValue);
QV_API int32_t ConfigKeyGetInt(const char* key, int32_t defaultValue);
QV_API uint32_t ConfigKeyGetUInt(const char* key, uint32_t defaultValue);
QV_API int64_t ConfigKeyGetLong(const char* key, int64_t defaultValue);
QV_API uint64_t ConfigKeyGetULong(const char* key, uint64_t defaultValue);
/** @} */

/* ---- variable expansion ------------------------------------------------------------ */

/** Appends to out the first length bytes of text with every "${NAME}"
 * replaced by the value of key NAME (special keys included). NAME is made
 * of letters, digits and _ . : [ ] @. Inserted values are not expanded
 * again, so a key that refers to itself is harmless. "\${" gives a literal
 * "${". 1 on success; 0 with code QV_ERR_INVALID and "undefined variable
 * NAME" or "variable expansion error at character N" (a name not closed by
 * '}'), out then holding the expansion up to the error. out is
 * NUL-terminated in both cases. */
QV_API int32_t ConfigKeyExpandVariables(const char* text, uint32_t length, UByteArray* out);

QV_END_DECLS

/** @} */

#endif /* QVLIB_CONFIG_H */
