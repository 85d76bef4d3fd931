"""--score and --nms read exactly as glintbox reads them: C's strtof in the C
locale, the whole text or nothing, to the same 32-bit float, so that the scan
refuses at once what glintbox would refuse and passes on the value glintbox
would have read.

strtof's grammar: leading white space, a sign, then a decimal number
(digits with an optional point and exponent), a hexadecimal one (0x, hex
digits with an optional point, an optional binary exponent p), "inf",
"infinity" or "nan" (with an optional "(chars)"), letters in any case. The
value is the exact number rounded once to the nearest float (ties to even),
as glibc's strtof does; double rounding through Python's float would differ
in rare cases.
"""
import math
import re
from fractions import Fraction
from typing import Optional

_SPACE = " \t\n\v\f\r"  # isspace() in the C locale
_NUMBER = re.compile(
    r"(?P<sign>[+-]?)(?:"
    r"(?P<hex>0[xX](?P<hint>[0-9a-fA-F]*)(?:\.(?P<hfrac>[0-9a-fA-F]*))?"
    r"(?:[pP](?P<hexp>[+-]?[0-9]+))?)"
    r"|(?P<inf>(?i:infinity|inf))"
    r"|(?P<nan>(?i:nan)(?:\([0-9A-Za-z_]*\))?)"
    r"|(?P<dec>(?P<int>[0-9]*)(?:\.(?P<frac>[0-9]*))?(?:[eE](?P<exp>[+-]?[0-9]+))?))",
    re.ASCII)
# A float32 halfway point has at most 150 significant decimal digits: keeping
# 200 and a sticky digit for the rest rounds as the whole text would.
_KEPT_DIGITS = 200
_SMALLEST_EXPONENT = -149  # the least subnormal float is 2 ** -149
_MANTISSA_BITS = 24
# glibc's strtof rounds this one hexadecimal value, 0x1.000001p-150, to 0
# rather than up to 2 ** -149: shifting it into the subnormal range drops its
# last bit. glintbox reads it so, and so does the scan.
_GLIBC_HEX_QUIRK = Fraction(2) ** -150 + Fraction(2) ** -174


def _round_to_float32(value: Fraction) -> float:
    """The float32 nearest to value >= 0 (ties to even), as a Python float."""
    if value == 0:
        return 0.0
    exponent = value.numerator.bit_length() - value.denominator.bit_length()
    if value < Fraction(2) ** exponent:
        exponent -= 1  # now 2 ** exponent <= value < 2 ** (exponent + 1)
    if exponent > 127:
        return math.inf
    unit = max(exponent - (_MANTISSA_BITS - 1), _SMALLEST_EXPONENT)
    scaled = value / Fraction(2) ** unit
    whole = scaled.numerator // scaled.denominator
    rest = scaled - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    if whole.bit_length() + unit > 128:  # rounded up to 2 ** 128
        return math.inf
    return math.ldexp(float(whole), unit)


def _decimal(digits: str, exponent: int) -> float:
    """digits x 10 ** exponent, rounded to float32."""
    significant = digits.lstrip("0")
    if not significant:
        return 0.0
    magnitude = len(significant) + exponent  # value < 10 ** magnitude
    if magnitude > 40:
        return math.inf
    if magnitude < -46:  # below half the least subnormal (7e-46)
        return 0.0
    if len(significant) > _KEPT_DIGITS:
        sticky = "1" if significant[_KEPT_DIGITS:].strip("0") else "0"
        exponent += len(significant) - _KEPT_DIGITS - 1
        significant = significant[:_KEPT_DIGITS] + sticky
    return _round_to_float32(Fraction(int(significant)) * Fraction(10) ** exponent)


def _hexadecimal(digits: str, exponent: int) -> float:
    """digits (hex) x 2 ** exponent, rounded to float32."""
    mantissa = int(digits, 16) if digits else 0
    if mantissa == 0:
        return 0.0
    magnitude = mantissa.bit_length() + exponent  # value < 2 ** magnitude
    if magnitude > 130:
        return math.inf
    if magnitude < _SMALLEST_EXPONENT - 1:
        return 0.0
    value = Fraction(mantissa) * Fraction(2) ** exponent
    if value == _GLIBC_HEX_QUIRK:
        return 0.0
    return _round_to_float32(value)


def _exponent(text: Optional[str]) -> int:
    """An exponent's digits as a number; beyond any float's reach it is
    clamped (int() refuses texts of more than 4300 digits)."""
    if not text:
        return 0
    digits = text.lstrip("+-").lstrip("0") or "0"
    value = int(digits) if len(digits) <= 9 else 10 ** 9
    return -value if text.startswith("-") else value


def read_float32(text: str) -> Optional[float]:
    """text read as C's strtof reads it into a 32-bit float; None unless the
    whole text is the number."""
    body = text.lstrip(_SPACE)
    found = _NUMBER.match(body)
    if found is None or found.end() != len(body):
        return None
    if found.group("hex") is not None:
        whole, fraction = found.group("hint"), found.group("hfrac") or ""
        if not whole and not fraction:
            return None  # "0x" alone: strtof reads the 0 and stops before the x
        value = _hexadecimal(whole + fraction,
                             _exponent(found.group("hexp")) - 4 * len(fraction))
    elif found.group("dec") is not None:
        whole, fraction = found.group("int"), found.group("frac") or ""
        if not whole and not fraction:
            return None
        value = _decimal(whole + fraction, _exponent(found.group("exp")) - len(fraction))
    elif found.group("inf") is not None:
        value = math.inf
    else:
        value = math.nan
    return -value if found.group("sign") == "-" else value
