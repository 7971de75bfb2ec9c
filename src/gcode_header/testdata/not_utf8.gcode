; CONFIG_BLOCK_START
; printer_model = Café ÿ printer
; filament_type = Ã©-PLA
; CONFIG_BLOCK_END
; estimated printing time (normal mode) = ã€€10mâ€ƒ 5s
