# Writes the ASL of a large DSDT: DEVICES devices under \_SB, each with an address, an integer
# Name, a string and a method, then the one device the benchmark searches for, last.
file(WRITE ${OUT} "DefinitionBlock (\"\", \"DSDT\", 2, \"IIOINI\", \"LARGE\", 1)\n{\n  Scope (\\_SB)\n  {\n")
set(body "")
math(EXPR last "${DEVICES} - 1")
foreach(i RANGE ${last})
  string(HEX "${i}" hex)
  math(EXPR value "(${i} * 2654435761) % 4294967296" OUTPUT_FORMAT HEXADECIMAL)
  # Four-character names from the index: D + three hex digits repeat every 4096, so the names
  # carry a letter of their own per block.
  math(EXPR block "${i} / 4096")
  math(EXPR low "${i} % 4096" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${low}" 2 -1 low)
  string(TOUPPER "${low}" low)
  string(LENGTH "${low}" n)
  while(n LESS 3)
    set(low "0${low}")
    math(EXPR n "${n} + 1")
  endwhile()
  string(SUBSTRING "DEFGHIJK" ${block} 1 letter)
  string(APPEND body
    "    Device (${letter}${low})\n    {\n"
    "      Name (_ADR, ${value})\n"
    "      Name (V${low}, ${value})\n"
    "      Name (S${low}, \"device ${i} of the large table\")\n"
    "      Method (M${low}, 1, NotSerialized)\n      {\n"
    "        If (LGreater (Arg0, ${value})) { Return (Add (Arg0, V${low})) }\n"
    "        Return (Subtract (${value}, Arg0))\n      }\n"
    "    }\n")
  math(EXPR flush "${i} % 256")
  if(flush EQUAL 255)
    file(APPEND ${OUT} "${body}")
    set(body "")
  endif()
endforeach()
file(APPEND ${OUT} "${body}")
file(APPEND ${OUT} "    Device (UNC3)\n    {\n      Name (_ADR, 0x00030000)\n      Name (UBN3, 0x12345678)\n    }\n  }\n}\n")
