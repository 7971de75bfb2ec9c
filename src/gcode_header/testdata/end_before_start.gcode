;CONFIG_BLOCK_END
;CONFIG_BLOCK_START
;printer_model = start after end
