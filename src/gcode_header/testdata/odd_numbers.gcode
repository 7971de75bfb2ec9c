;CONFIG_BLOCK_START
;filament_colour = #abcdef80
;nozzle_diameter = -0.4
;layer_height = 1e-400
;printer_model = X1C
;CONFIG_BLOCK_END
;estimated printing time (normal mode) = 0s
;total filament used [g] = 1e400
;filament used [g] = .5, 2.
