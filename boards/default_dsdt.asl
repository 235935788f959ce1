/*
 * DSDT of the built-in default board: the uncore devices of the four socket slots.
 *
 * Each Device UNCn carries two integer Name objects that the IIO init driver rewrites in place
 * before the OS sees the table:
 *   UBNn - the socket's uncore bus number (written at ready-to-boot). Declared as a byte constant
 *          (0xFF, "no socket") so that it compiles to BytePrefix 0x0A and can take any bus number.
 *   VTDn - the base of the socket's VT-d remapping unit (written when VT-d is set up). Declared as
 *          0xFFFFFFFF in a revision-2 table, where Ones is 64 bits wide, so the compiler keeps a
 *          DWordPrefix 0x0C with four bytes of room.
 * _BBN and (but for UNC0, whose socket is always present) _STA read UBNn; those references are not Name declarations and must be passed over by
 * anything that searches for the declaration.
 */
DefinitionBlock ("", "DSDT", 2, "IIOSIM", "DEFAULT ", 0x00000001)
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
            Name (VTD1, 0xFFFFFFFF)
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
