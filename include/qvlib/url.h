/**
 * @defgroup qvlib_url URLs
 * qvlib/url.h - URLs: parsing, printing, a pool of records, normalisation
 * and fingerprints.
 *
 * A URL record holds one absolute URL split into its components, each
 * validated and put into a canonical form while it is parsed: the scheme as
 * a number of the scheme table, the host in lower case (an IPv4 address in
 * canonical dotted-decimal form, an IPv6 literal with its brackets), the
 * port (the scheme's default when the text gives none), the user
 * information, the path (always starting with '/'), the query and the
 * fragment, with percent escapes in one form (unreserved bytes decoded,
 * hexadecimal digits in lower case). A relative reference is resolved
 * against a base record as it is parsed.
 *
 * Every text component is a UByteArray whose count INCLUDES a terminating
 * NUL byte: an empty component has count 1. Records own their arrays; they
 * live in the caller's storage (URLInit, sizeof(URL)), on the heap (URLNew)
 * or come from the process-wide pool (URLAcquire), and are reused freely:
 * every parse overwrites every component and keeps the arrays' storage.
 *
 * Normal forms (URLNormalize2) make URLs that address the same resource
 * equal; the fingerprints are the 64-bit Fingerprint of <qvlib/hash.h> over
 * the URL's canonical text
 *   [scheme "://" unless http] host [":" port unless default] path [query]
 * (the host fingerprint stops after the port), so any holder of that text
 * computes the same value.
 *
 * Errors: parsing raises nothing and returns 0 for invalid input (the
 * record is then partly filled and must not be used). Allocation failures
 * end the process with the out-of-memory report. Broken preconditions (a
 * scheme number beyond the table, an unparsed record given to
 * normalisation, more releases than acquisitions) fail assertions.
 *
 * A record is used by one thread at a time; the pool, the scheme functions
 * and the fingerprints of distinct records are thread-safe.
 *
 * @{
 */
#ifndef QVLIB_URL_H
#define QVLIB_URL_H

#include <qvlib/defs.h>
#include <qvlib/array.h>

QV_BEGIN_DECLS

/* ---- schemes ---------------------------------------------------------------- */

/** Scheme numbers: the index in the scheme table. Only the first four can be
 * parsed; the table still names all of them. */
#define URL_SCHEME_HTTP 0   /**< default port 80 */
#define URL_SCHEME_HTTPS 1  /**< default port 443 */
#define URL_SCHEME_FTP 2    /**< default port 21 */
#define URL_SCHEME_FILE 3   /**< no default port (0); the host may be empty */
#define URL_SCHEME_MAILTO 4 /**< not hierarchical, no default port */
#define URL_SCHEME_NEWS 5   /**< not hierarchical, default port 119 */
#define SCHEME_NUM 6        /**< the number of schemes */

/** The scheme's name ("http", ...) in lower case. A number of SCHEME_NUM or
 * above fails the assertion "scheme < SCHEME_NUM". */
QV_API const char* URLSchemeName(uint32_t scheme);
/** The scheme's default port (0 for none). A number of SCHEME_NUM or above
 * fails the assertion "scheme < SCHEME_NUM". */
QV_API uint16_t URLSchemePort(uint32_t scheme);

/** 1 and the scheme's number in *scheme when the NUL-terminated name equals
 * one of the table's names ignoring ASCII case; else 0 (*scheme untouched). */
QV_API int32_t URLParseScheme(const char* name, uint32_t* scheme);

/* ---- records ------------------------------------------------------------------ */

/** A parsed URL; an all-zero record is an initialised empty one. */
typedef struct URL {
  uint32_t u_scheme;       /**< URL_SCHEME_* */
  UByteArray u_host;       /**< lower case; "" only for file URLs */
  uint16_t u_port;         /**< the scheme's default port when none was given */
  UByteArray u_user;       /**< user information before '@', without it; or "" */
  UByteArray u_path;       /**< starts with '/' */
  UByteArray u_query;      /**< "" or '?' and the query */
  UByteArray u_fragment;   /**< "" or '#' and the fragment (never printed) */
} URL;

#if defined(__cplusplus)
static_assert(sizeof(URL) == 96 && offsetof(URL, u_host) == 8 && offsetof(URL, u_port) == 24 &&
                  offsetof(URL, u_user) == 32 && offsetof(URL, u_fragment) == 80,
              "URL records are embedded by callers");
#else
_Static_assert(sizeof(URL) == 96 && offsetof(URL, u_host) == 8 && offsetof(URL, u_port) == 24 &&
                   offsetof(URL, u_user) == 32 && offsetof(URL, u_fragment) == 80,
               "URL records are embedded by callers");
#endif

/** A new heap record, zeroed as by URLInit; end it with URLDelete. */
QV_API URL* URLNew(void);

/** Zeroes a record in the caller's storage (sizeof(URL) bytes): scheme 0 and
 * every array empty without storage. Returns 0. */
QV_API int32_t URLInit(URL* url);

/** Frees the storage of every array of the record and zeroes it; the record
 * itself stays (URLInit state). */
QV_API void URLFree(URL* url);

/** URLFree, then frees a record made by URLNew. NULL does nothing. */
QV_API void URLDelete(URL* url);

/* ---- the pool ------------------------------------------------------------------
 *
 * One process-wide pool of records. A record taken from it is either new
 * (as by URLInit) or one released earlier with its contents and array
 * storage kept, so that programs that parse at high rates allocate nothing
 * once the pool and the arrays have grown. Thread-safe. */

/** A record from the pool (the latest released one, else a new one). */
QV_API URL* URLAcquire(void);

/** Gives a record from URLAcquire back to the pool. Releasing more records
 * than were acquired fails the assertion "(urlPool).t.count > 0". */
QV_API void URLRelease(URL* url);

/** Frees every record held by the pool (records that are out stay valid). */
QV_API void URLPoolCompact(void);

/* ---- accessors ------------------------------------------------------------------ */

/** The scheme number. */
QV_API uint32_t URLGetScheme(const URL* url);

/** 1 for an http URL without user information, else 0. */
QV_API int32_t URLIsSimpleHTTP(const URL* url);

/* ---- parsing ---------------------------------------------------------------- */

/** @{ */
/** Parses a URL text into url: 1 parsed, 0 invalid (nothing is raised).
 *
 * text is NUL-terminated: an absolute URL ("scheme://authority/path?query#
 * fragment" with one of the schemes http, https, ftp or file), or, when a
 * base record is given, a reference relative to it ("//host/p", "/p",
 * "p/q", "../p", "?q", "#f", ""). A base whose scheme is not hierarchical is
 * ignored. The base may be the record being filled.
 *
 * allowQuery 0 refuses texts with a query. With strict 1 a relative path
 * whose ".." segments climb above the root of the base is invalid; with 0
 * they stop at the root. allow8bit lets host names hold bytes from 128
 * (stored unchanged, never decoded); they are invalid otherwise.
 *
 * Canonical forms: scheme and host letters in lower case; a final '.' of
 * the host dropped, then a host of four decimal numbers below 256 written
 * "%d.%d.%d.%d"; user information bytes outside the URL-safe set (letters,
 * digits and -_.!~*'();/?:@&=+$,{}|^[]` plus '%' and ':') written as
 * lower-case "%xx" escapes; in path, query and fragment a space and bytes
 * from 128 written as "%xx", escapes of unreserved bytes (letters, digits,
 * -_.!~*'()) decoded, other escapes kept with lower-case digits. The dot
 * segments of relative paths are resolved; those of absolute paths are
 * kept (URLNormalize2 removes them).
 *
 * Host names are labels of 1 to 255 letters, digits, '-' and '_' (neither
 * of the last two first) separated by dots; an IPv6 literal must be a
 * well-formed address of hexadecimal groups (at most seven colons, no
 * embedded IPv4 form, no zone). Escapes are never decoded in a host or user
 * information, and texts that other parsers could read as naming another
 * host are invalid: a backslash in the user information, and a relative
 * reference starting with two of '/' and '\' other than "//".
 *
 * Results: 1 parsed, 0 invalid (nothing is raised). */
QV_API int32_t URLParse(const char* text, URL* url, const URL* base, int32_t allowQuery);
QV_API int32_t URLParse2(const char* text, URL* url, const URL* base, int32_t allowQuery,
                         int32_t strict);
QV_API int32_t URLParse3(const char* text, URL* url, const URL* base, int32_t allowQuery,
                         int32_t strict, int32_t allow8bit);
/** @} */

/** Parses text as an absolute path without query or fragment ("" gives "/")
 * into u_path, with the path rules of the parse: 1, or 0 when the text holds
 * '?' or '#', does not start with '/' or holds an invalid byte. */
QV_API int32_t URLParseAbsolutePath(const char* text, URL* url);

/** Makes destination a copy of every field of source, reusing destination's
 * storage. */
QV_API void URLCopy(URL* destination, const URL* source);

/* ---- printing ---------------------------------------------------------------------
 *
 * The printed form is scheme "://" [user "@"] host [":" port] path query:
 * the port only when it differs from the scheme's default, the fragment
 * never. Parsing the printed form gives the same record (without its
 * fragment). */

/** The length of the printed form, without a NUL. */
QV_API uint32_t URLPrintSize(const URL* url);

/** Prints into output from its start (its previous contents are dropped) and
 * returns output's data: URLPrintSize bytes and a NUL, which is counted
 * (output's count is the length + 1). */
QV_API char* URLPrint(UByteArray* output, const URL* url);

/** Prints into buffer, which must hold URLPrintSize + 1 bytes, with a NUL;
 * returns the length without it. */
QV_API uint32_t URLPrintBytes(char* buffer, const URL* url);

/* ---- normalisation and fingerprints ------------------------------------------ */

/** @{ */
/** Makes destination the normal form of source at a level (URLNormalize: level 1).
 *
 * The source of a normalisation is a successfully parsed record, distinct
 * from the destination (any initialised record, whose contents are
 * replaced). Level 0, the light form: user information and fragment
 * dropped, trailing '&' bytes of the query dropped, and the dot segments of
 * the path resolved ("/a/./b/../c" is "/a/c", ".." never climbs above the
 * root). Any other level, the full form, besides: path letters in lower case
 * (Latin-1), empty path segments collapsed, a query of just '?' dropped,
 * default documents (index.html, index.htm, index.asp, default.htm,
 * default.asp) dropped from the end of the path, and without a query a final
 * '/' dropped unless the path is "/". Normal forms are stable: normalising
 * a normal form changes nothing. */
QV_API void URLNormalize(URL* destination, const URL* source);
QV_API void URLNormalize2(URL* destination, const URL* source, uint32_t level);
/** @} */

/** The fingerprint of the site text: [scheme "://" unless http] host
 * [":" port unless default]. */
QV_API uint64_t URLHostFingerprint(const URL* url);

/** The fingerprint of the URL text: the site text, the path and the query
 * (when not empty); never the user information or the fragment. With
 * normalise not 0 the URL's full normal form is fingerprinted (through a
 * record borrowed from the pool). */
QV_API uint64_t URLFingerprint(const URL* url, int32_t normalise);

/** 1 when the record has the shape of a parsed one (a known scheme; every
 * component NUL-terminated; a host, empty only for file URLs; a path
 * starting with '/' for hierarchical schemes; the query empty or starting
 * with '?', the fragment empty or starting with '#'), else 0. Reads any
 * record safely, including an initialised but never filled one. */
QV_API int32_t URLIsValid(const URL* url);

/** The 32-bit FNV-1 hash (Hash32) of the host's top domain: for a numeric
 * address the text up to its second '.' ("10.1" of 10.1.2.3), for a name
 * its last two labels ("example.net" of mail.example.net); the whole host
 * when it has fewer dots. An empty host or part gives 0x811c9dc5. */
QV_API uint32_t URLTopDomainHash(const URL* url);

QV_END_DECLS

/** @} */

#endif /* QVLIB_URL_H */
