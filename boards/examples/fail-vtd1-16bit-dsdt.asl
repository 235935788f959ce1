/*
 * Failure example (boards/examples/fail-vtd1-16bit.json): the default board's DSDT with VTD1
 * declared as a 16-bit constant. The driver writes socket 1's VT-d base into it and the constant
 * keeps its width, so the OS reads the low 16 bits only. `iioinit-sim review` names VTD1.
 * Compiled with `iasl -p fail-vtd1-16bit-dsdt fail-vtd1-16bit-dsdt.asl`; the .aml beside it is
 * that output.
 */
DefinitionBlock ("", "DSDT", 2, "IIOSIM", "VTD1W16 ", 0x00000001)
{
    Scope (\_SB)
    {
        Device (UNC0)
        {
            Name (_HID, EisaId ("PNP0A03"))
            Name (_UID, 0x10)
            Name (UBN0, 0xFF)
            Name (VTD0, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN0)
            }
            // Socket 0 is always there, and its uncore bus may well be 0xFF, which the other
            // sockets' _STA take for "no socket".
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
        }

        Device (UNC1)
        {
            Name (_HID, EisaId ("PNP0A03"))
            Name (_UID, 0x11)
            Name (UBN1, 0xFF)
            Name (VTD1, 0xFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN1)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN1, 0xFF))
                {
                    Return (Zero)
                }
                Return (0x0F)
            }
        }

        Device (UNC2)
        {
            Name (_HID, EisaId ("PNP0A03"))
            Name (_UID, 0x12)
            Name (UBN2, 0xFF)
            Name (VTD2, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN2)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN2, 0xFF))
                {
                    Return (Zero)
                }
                Return (0x0F)
            }
        }

        Device (UNC3)
        {
            Name (_HID, EisaId ("PNP0A03"))
            Name (_UID, 0x13)
            Name (UBN3, 0xFF)
            Name (VTD3, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN3)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN3, 0xFF))
                {
                    Return (Zero)
                }
                Return (0x0F)
            }
        }
    }
}
