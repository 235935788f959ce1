/*
 * DSDT of the built-in default board: the uncore devices of the four socket slots.
 *
 * Each Device UNCn carries two integer Name objects that the IIO init driver rewrites in place
 * before the OS sees the table:
 *   UBNn - the socket's uncore bus number (written at ready-to-boot, for present sockets only).
 *          Declared as the word constant 0xFFFF ("no socket"), which compiles to WordPrefix 0x0B:
 *          every bus number, 0xFF included, is a value the driver may write, so the "no socket"
 *          mark must lie outside 0..0xFF. The driver keeps the word width and writes the bus
 *          number as 0x00nn.
 *   VTDn - the base of the socket's VT-d remapping unit (written when VT-d is set up). Declared as
 *          0xFFFFFFFF in a revision-2 table, where Ones is 64 bits wide, so the compiler keeps a
 *          DWordPrefix 0x0C with four bytes of room.
 * _BBN returns UBNn; _STA answers 0 (absent) while UBNn still holds 0xFFFF. Those references are not Name declarations and must be passed over by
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
            Name (UBN0, 0xFFFF)
            Name (VTD0, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN0)
            }
            // Socket 0 is always there, and its uncore bus may well be 0xFF, which the other
            // sockets' _STA take for "no socket".
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN0, 0xFFFF))
                {
                    Return (Zero)
                }
                Return (0x0F)
            }
        }

        Device (UNC1)
        {
            Name (_HID, EisaId ("PNP0A03"))
            Name (_UID, 0x11)
            Name (UBN1, 0xFFFF)
            Name (VTD1, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN1)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN1, 0xFFFF))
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
            Name (UBN2, 0xFFFF)
            Name (VTD2, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN2)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN2, 0xFFFF))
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
            Name (UBN3, 0xFFFF)
            Name (VTD3, 0xFFFFFFFF)
            Method (_BBN, 0, NotSerialized)
            {
                Return (UBN3)
            }
            Method (_STA, 0, NotSerialized)
            {
                If (LEqual (UBN3, 0xFFFF))
                {
                    Return (Zero)
                }
                Return (0x0F)
            }
        }
    }
}
