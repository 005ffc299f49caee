-- The example's concepts without LIB: every call of the C host example
-- stops, its statement on LIB failing.
INSERT INTO CMP VALUES ('PNOM', 'MSP:TipInt=N');
INSERT INTO CMP VALUES ('PEFE', 'MSP:TipInt=E;MSP:NPer=12');
DROP TABLE LIB;
