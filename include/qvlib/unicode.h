/**
 * @defgroup qvlib_unicode Unicode tables
 * qvlib/unicode.h - character classes and conversion tables.
 *
 * Read-only character data of the Unicode Character Database 3.2.0 for the
 * code points U+0000 to U+2FFFF, and five tables for single-byte Latin-1
 * text. Programs index the exported tables directly; four functions look up
 * numeric values and letter names. Code points from 0x30000 on have no entry
 * in any table.
 *
 * Each Unicode table is one contiguous array: an index of n 16-bit entries,
 * one per block of B code points (n x B = 0x30000), then a value array of
 * n uniform slots followed by one page of B values for each block whose
 * values are not all equal. Index entry 0 means the whole block has the value
 * of its uniform slot; any other entry is the value position at which the
 * block's page starts. The blocks of U+0000-U+007F always have pages, so the
 * value of an ASCII code point c is value[n + c]. QV_UNICODE_LOOKUP reads a
 * table this way.
 *
 * Nothing here fails or leaves a pending error; everything is constant data
 * and every function is thread-safe.
 *
 * @{
 */
#ifndef QVLIB_UNICODE_H
#define QVLIB_UNICODE_H

#include <qvlib/defs.h>

QV_BEGIN_DECLS

/** The first code point without an entry in the Unicode tables. */
#define QV_UNICODE_LIMIT 0x30000u

/** Value of code point c (below QV_UNICODE_LIMIT) in a table with block size
 * B, e.g. QV_UNICODE_LOOKUP(c2u_conv_lower__, 256, c). */
#define QV_UNICODE_LOOKUP(table, B, c)                                      \
  ((table).index[(c) / (B)] == 0 ? (table).value[(c) / (B)]                 \
                                 : (table).value[(table).index[(c) / (B)] + \
                                                 (c) % (B)])

/* The layouts of the Unicode tables. index: 0 for a block of one value, else
 * the value position of the block's page; value: the uniform slots, then the
 * pages in ascending block order. */

/** 128 code points a block, 101 pages: general category with Lu, Ll and Lt
 * written "L&", then the line-break class ("CcCM", "L&AL", "ZsSP"); four
 * zero bytes for unassigned code points. Not NUL-terminated. */
typedef struct QVCClassTable {
  uint16_t index[1536]; /**< per block: 0 for one value, else its page position */
  char value[1536 + 101 * 128][4]; /**< the uniform slots, then the pages */
} QVCClassTable;

/** 128 code points a block, 101 pages: general category ("Lu", "Nd"); two
 * zero bytes for unassigned code points. */
typedef struct QVCClassDataTable {
  uint16_t index[1536]; /**< per block: 0 for one value, else its page position */
  char value[1536 + 101 * 128][2]; /**< the uniform slots, then the pages */
} QVCClassDataTable;

/** 256 code points a block, 19 pages: the ASCII punctuation character a code
 * point stands for (32 for spaces, 95 for no-break spaces, 12 for paragraph
 * separators, '(' and ')' for opening and closing punctuation...), 0 for
 * none. */
typedef struct QVCClassExTable {
  uint16_t index[768]; /**< per block: 0 for one value, else its page position */
  uint8_t value[768 + 19 * 256]; /**< the uniform slots, then the pages */
} QVCClassExTable;

/** 256 code points a block, 14 pages: filing letter 'a'-'z', 0 for none. */
typedef struct QVAlphaTable {
  uint16_t index[768]; /**< per block: 0 for one value, else its page position */
  uint8_t value[768 + 14 * 256]; /**< the uniform slots, then the pages */
} QVAlphaTable;

/** 64 code points a block, 39 pages: numeric value rounded to six decimal
 * places, -1.0 for none. */
typedef struct QVNumericTable {
  uint16_t index[3072]; /**< per block: 0 for one value, else its page position */
  double value[3072 + 39 * 64]; /**< the uniform slots, then the pages */
} QVNumericTable;

/** 256 code points a block, 28 pages: code point with one level (or all
 * levels) of canonical decomposition removed, 0 for unchanged. */
typedef struct QVAccentTable {
  uint16_t index[768]; /**< per block: 0 for one value, else its page position */
  uint32_t value[768 + 28 * 256]; /**< the uniform slots, then the pages */
} QVAccentTable;

/** 128 code points a block, 51 pages: lower-case form of the fully stripped
 * code point, 0 for unchanged. */
typedef struct QVNormalTable {
  uint16_t index[1536]; /**< per block: 0 for one value, else its page position */
  uint32_t value[1536 + 51 * 128]; /**< the uniform slots, then the pages */
} QVNormalTable;

/** 256 code points a block, 12 pages: simple case mapping, 0 for none. */
typedef struct QVCaseTable {
  uint16_t index[768]; /**< per block: 0 for one value, else its page position */
  uint32_t value[768 + 12 * 256]; /**< the uniform slots, then the pages */
} QVCaseTable;

/** 256 code points a block, 29 pages: offset of the letter name in the
 * library's name pool, 0 for none (read names with UCS4GetCharLetterName). */
typedef struct QVNameTable {
  uint16_t index[768]; /**< per block: 0 for one value, else its page position */
  uint16_t value[768 + 29 * 256]; /**< the uniform slots, then the pages */
} QVNameTable;

/* ---- the Unicode tables -------------------------------------------------- */

QV_API extern const QVCClassTable c2u_cclass__;             /**< category, line break */
QV_API extern const QVCClassDataTable c2u_cclassData__;     /**< category */
QV_API extern const QVCClassExTable c2u_cclassEx__;         /**< ASCII punctuation */
QV_API extern const QVAlphaTable c2u_conv_alpha_exp__;      /**< filing letter */
QV_API extern const QVNumericTable c2u_conv_numeric__;      /**< numeric value */
QV_API extern const QVAccentTable c2u_conv_accent__;        /**< one level stripped */
QV_API extern const QVAccentTable c2u_conv_accent_all__;    /**< all levels stripped */
QV_API extern const QVNormalTable c2u_conv_normal__;        /**< stripped, lower case */
QV_API extern const QVCaseTable c2u_conv_lower__;           /**< simple lower case */
QV_API extern const QVCaseTable c2u_conv_upper__;           /**< simple upper case */
QV_API extern const QVNameTable c2u_conv_name__;            /**< letter-name offset */

/* ---- Latin-1 tables, indexed by the byte value --------------------------- */

/* Class flags of latin1_ctype_. */
#define QV_LATIN1_LOWER 0x01  /**< lower-case letter */
#define QV_LATIN1_UPPER 0x02  /**< upper-case letter */
#define QV_LATIN1_DIGIT 0x04  /**< decimal digit */
#define QV_LATIN1_SPACE 0x08  /**< tab, line feed, VT, FF, CR, space, no-break space */
#define QV_LATIN1_CNTRL 0x10  /**< 0x00-0x1F, 0x7F-0x9F */
#define QV_LATIN1_XDIGIT 0x20 /**< hexadecimal digit */
#define QV_LATIN1_PUNCT 0x40  /**< punctuation and symbols */
#define QV_LATIN1_BLANK 0x80  /**< space, no-break space */

QV_API extern const uint8_t latin1_ctype_[256];      /**< class flags */
QV_API extern const uint8_t latin1_tolower_[256];    /**< lower case */
QV_API extern const uint8_t latin1_toupper_[256];    /**< upper case (0xDF, 0xFF stay) */
QV_API extern const uint8_t latin1_tonormal_[256];   /**< lower case, accents stripped */
QV_API extern const uint8_t latin1_tounaccent_[256]; /**< accents stripped */

/* ---- look-ups ------------------------------------------------------------ */

/** Numeric value of a UTF-16 code unit (surrogates as they are): the
 * c2u_conv_numeric__ entry, -1.0 for none. */
QV_API double UCS2GetCharNumericValue(uint16_t unit);

/** Numeric value of a code point; -1.0 for none and from 0x30000 on. */
QV_API double UCS4GetCharNumericValue(uint32_t code_point);

/** Letter name of a UTF-16 code unit ("A" for 'a' and 'A', "ALPHA" for
 * U+03B1), or NULL when it has none. The name lives as long as the process;
 * do not change or free it. */
QV_API const char* UCS2GetCharLetterName(uint16_t unit);

/** As UCS2GetCharLetterName for a code point; NULL from 0x30000 on. */
QV_API const char* UCS4GetCharLetterName(uint32_t code_point);

QV_END_DECLS

/** @} */

#endif /* QVLIB_UNICODE_H */
