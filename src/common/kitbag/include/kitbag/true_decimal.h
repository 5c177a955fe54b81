/*
 * Decimal fixed-point numbers: `true_decimal`, a signed number of at most
 * 19 significant digits with 0 to 99 digits behind the point, kept as a
 * digit text, with exact addition, subtraction, multiplication, division,
 * comparison and seven rounding modes. Money amounts and quantities are
 * computed with it, never with binary floating point.
 *
 * Every operation returns one of the TD_* codes below and writes its result
 * into a record the caller owns; the result may be the same record as an
 * operand. On a non-zero code the result's content is unspecified. A record
 * that breaks the rules of the data model (digit count above 19, a digit
 * that is not 0-9, a leading zero, a sign that does not match the digits, a
 * scale above 99) is refused with TD_SOMETHING_WRONG, as is a NULL pointer.
 *
 * The operations touch only their arguments: any thread may call them on
 * records it does not share with a writer.
 */
#ifndef KITBAG_TRUE_DECIMAL_H
#define KITBAG_TRUE_DECIMAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most significant digits of a value, and most digits behind the point. */
#define TD_MAX_DIGITS 19
#define TD_MAX_SCALE 99
/* A text buffer of this size always holds true_decimal2string's output
 * (valid records need at most 103 bytes including the NUL). */
#define TD_TEXT_SIZE 126

/* Return codes; True_Decimal_Return_Code_Name gives their texts. */
#define TD_OK 0
#define TD_BAD_STRING 1           /* the text is not a number */
#define TD_EXCESSIVE_PRECISION 2  /* more than 19 digits would be needed */
#define TD_SCALE_TOO_LARGE 3      /* a scale above 99 */
#define TD_DIVISION_BY_ZERO 4     /* the divisor is zero */
#define TD_INVALID_ROUNDING_MODE 5 /* a rounding mode outside 0..6 */
#define TD_SOMETHING_WRONG 6      /* an invalid record or argument; text too long */

/* Rounding modes; Rounding_Mode_Name gives their names. */
#define TD_ROUND_UP 0        /* away from zero when a dropped digit is non-zero */
#define TD_ROUND_DOWN 1      /* toward zero */
#define TD_ROUND_CEILING 2   /* toward plus infinity */
#define TD_ROUND_FLOOR 3     /* toward minus infinity */
#define TD_ROUND_HALF_UP 4   /* to nearest, a tie away from zero */
#define TD_ROUND_HALF_DOWN 5 /* to nearest, a tie toward zero */
#define TD_ROUND_HALF_EVEN 6 /* to nearest, a tie to the even last digit */

/* The value is sign x (digits read as an integer) x 10^-scale. The digits
 * have no leading zeros and keep trailing ones (1.50 is digits "150" with
 * scale 2); sign is 0 exactly when there are no digits. Zero keeps its
 * scale (0.00 is zero with scale 2). A zeroed record is the value 0. */
typedef struct true_decimal {
  uint8_t ndigits;   /* 0..19 */
  char digits[20];   /* ASCII digits, most significant first, NUL after */
  int8_t sign;       /* 1, -1, or 0 for zero */
  uint8_t scale;     /* 0..99 digits behind the point */
} true_decimal;

/* Mode to use on the magnitude of a negative number: ceiling and floor
 * swap, every other mode stays. Seven entries, indexed by mode 0..6. */
extern const int neg2pos[7];

/* Text of a return code, e.g. "true decimal: ok". A code outside 0..6 gives
 * "true decimal: invalid return code = %d", formatted into a buffer of the
 * calling thread that the next such call of that thread overwrites; every
 * other text is a constant. Any thread. */
const char* True_Decimal_Return_Code_Name(int code);

/* Name of a rounding mode ("up", "down", "ceiling", "floor", "half_up",
 * "half_down", "half_even"); any other mode gives "true decimal: invalid
 * rounding mode = %d" in the calling thread's buffer, as above. Any thread. */
const char* Rounding_Mode_Name(int mode);

/* Parses decimal text: blanks, an optional sign, digits with an optional
 * point, an optional exponent ("e" or "E", optional sign, digits), blanks.
 * 1.50 gives digits 150 with scale 2; 15e-3 gives 15 with scale 3.
 * Returns TD_OK; TD_BAD_STRING for text that is not such a number (NULL
 * included); TD_EXCESSIVE_PRECISION when more than 19 digits are needed;
 * TD_SCALE_TOO_LARGE for a final scale above 99, more than 198 fraction
 * digits or an exponent above 198; TD_SOMETHING_WRONG for a NULL result. */
int string2true_decimal(true_decimal* result, const char* text);

/* Writes the plain decimal text of the number ("-12.50", "0.005", no
 * exponent) with a NUL into `text`, which must hold TD_TEXT_SIZE bytes.
 * Returns TD_OK, or TD_SOMETHING_WRONG with an empty text (when `text` is
 * not NULL) for an invalid record. */
int true_decimal2string(char* text, const true_decimal* number);

/* The number at the given scale: more digits append zeros, fewer digits
 * round by the mode (ceiling and floor toward plus and minus infinity).
 * Returns TD_OK; TD_SCALE_TOO_LARGE for a scale above 99;
 * TD_EXCESSIVE_PRECISION when the result needs more than 19 digits;
 * TD_INVALID_ROUNDING_MODE for a mode outside 0..6; TD_SOMETHING_WRONG for
 * an invalid record. */
int td_set_scale(true_decimal* result, const true_decimal* number, int scale, int mode);

/* Stores -1, 0 or 1 in *result as x is less than, equal to or greater than
 * y (1.5 equals 1.50). Returns TD_OK, or TD_SOMETHING_WRONG (with *result 0
 * when `result` is not NULL) for an invalid record. */
int td_cmp(int* result, const true_decimal* x, const true_decimal* y);

/* x + y and x - y at the larger of the two scales. Returns TD_OK;
 * TD_EXCESSIVE_PRECISION when an operand at that scale, or the result,
 * needs more than 19 digits; TD_SOMETHING_WRONG for an invalid record. */
int td_add(true_decimal* result, const true_decimal* x, const true_decimal* y);
int td_sub(true_decimal* result, const true_decimal* x, const true_decimal* y);

/* x * y with the sum of the scales (1.5 x 2.0 is 3.00). Returns TD_OK;
 * TD_SCALE_TOO_LARGE when the scale sum is above 99;
 * TD_EXCESSIVE_PRECISION when the product needs more than 19 digits;
 * TD_SOMETHING_WRONG for an invalid record. */
int td_mul(true_decimal* result, const true_decimal* x, const true_decimal* y);

/* x / y rounded by the mode to the given scale. Returns TD_OK;
 * TD_DIVISION_BY_ZERO when y is zero; TD_SCALE_TOO_LARGE for a scale above
 * 99; TD_INVALID_ROUNDING_MODE for a mode outside 0..6;
 * TD_EXCESSIVE_PRECISION when the quotient needs more than 19 digits;
 * TD_SOMETHING_WRONG for an invalid record. */
int td_div(true_decimal* result, const true_decimal* x, const true_decimal* y, int scale, int mode);

/* x rounded by the mode to a whole multiple of `multiple` (7.3 to 0.25 with
 * half_up is 7.25), at the larger of the two scales. Returns TD_OK or the
 * code of the first failing step: the quotient x / multiple at scale 0
 * (td_div), its product with the multiple (td_mul), the rescaling to x's
 * scale (td_set_scale). */
int td_round_to_multiple(true_decimal* result, const true_decimal* x, const true_decimal* multiple, int mode);

#ifdef __cplusplus
}
#endif

#endif
