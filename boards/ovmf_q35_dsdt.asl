/*
 * DSDT of the OVMF board (boards/ovmf-q35.json): what the IIO init driver finds in the DSDT of
 * QEMU's q35 machine under OVMF, namely a host bridge and none of the uncore devices UNC0 to UNC3,
 * so no UBNn or VTDn Name objects to rewrite. Only that absence is modelled; the real table has far
 * more in it.
 */
DefinitionBlock ("", "DSDT", 2, "IIOSIM", "OVMFQ35 ", 0x00000001)
{
    Scope (\_SB)
    {
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, 0x00)
            Name (_BBN, 0x00)
        }
    }
}
