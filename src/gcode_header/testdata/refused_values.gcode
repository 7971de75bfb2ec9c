; total layer number: -5
; total layer number: abc
; filament used [g] = 1.5,
; total filament used [g] = 2,x
; estimated printing time (normal mode) = 1h30m
; CONFIG_BLOCK_START
; printer_model = first block
; CONFIG_BLOCK_END
; CONFIG_BLOCK_START
; LAYER_HEIGHT = 0.2
; layer_height = 0,2
; layer_height = 0.3
; nozzle_diameter = 0
; filament_colour = #F80
; filament_type =
; printer_model =
; printer_model = second block
; CONFIG_BLOCK_END
