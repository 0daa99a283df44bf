-- The stored procedures of the system database that the version cycle of documents rooted in
-- SYS$DATA calls: CHECKOUT, CHECKIN and UNDOCHECKOUT. Each locks the document's row first, so that
-- two calls on one document run one after the other and the second sees what the first committed,
-- then tests the state and, when the outcome lets it, writes; the outcome comes back in STATUS:
-- -1 no such document, 0 done, 1 not checked out (check-in, undo) or already checked out by the
-- caller under that working version (check-out), 2 checked out by another user, 4 another working
-- version, 5 finalized, 6 deleted, 7 the first version (undo). The status is read by its bits:
-- finalized (8) first, then trashed (4), then checked out (1). Parameters are qualified by their
-- procedure's name, columns by their table, so that neither hides the other. A statement ends with
-- ";" at the end of a line outside the body between the "$$".

-- Opens the working version WVER of document ID for the grantee WVERC: a version row numbered
-- one minor above the current one, the record checked out, and copies of the current version's
-- file rows, which share their contents.
CREATE PROCEDURE CHECKOUT(ID text, WVER text, WVERC text, WVERD timestamp, OUT STATUS integer)
LANGUAGE plpgsql AS $$
DECLARE
  CUR_STATUS integer;
  CUR_VER text;
  CUR_WVER text;
  CUR_WVERC text;
  CUR_MAJOR integer;
  CUR_MINOR integer;
BEGIN
  SELECT COALESCE(D.STATUS, 0), D.VER, D.WVER, D.WVERC, D.MAJOR, D.MINOR
    INTO CUR_STATUS, CUR_VER, CUR_WVER, CUR_WVERC, CUR_MAJOR, CUR_MINOR
    FROM SYS$DATA D WHERE D.ID = CHECKOUT.ID FOR UPDATE;
  IF NOT FOUND THEN
    STATUS := -1;
  ELSIF CUR_STATUS & 8 <> 0 THEN
    STATUS := 5;
  ELSIF CUR_STATUS & 4 <> 0 THEN
    STATUS := 6;
  ELSIF CUR_STATUS & 1 <> 0 THEN
    IF COALESCE(CUR_WVERC, '') <> CHECKOUT.WVERC THEN
      STATUS := 2;
    ELSIF COALESCE(CUR_WVER, '') = CHECKOUT.WVER THEN
      STATUS := 1;
    ELSE
      STATUS := 4;
    END IF;
  ELSIF EXISTS (SELECT 1 FROM SYS$DATA$V X WHERE X.VER = CHECKOUT.WVER) THEN
    RAISE EXCEPTION 'Cannot check-out the document because a version with the working version id exists!';
  ELSE
    INSERT INTO SYS$DATA$V (ID, VER, VERC, VERCD, VERD, MAJOR, MINOR, CMNT)
      VALUES (CHECKOUT.ID, CHECKOUT.WVER, CHECKOUT.WVERC, CHECKOUT.WVERD, NULL, COALESCE(CUR_MAJOR, 0),
              COALESCE(CUR_MINOR, 0) + 1, NULL);
    UPDATE SYS$DATA SET STATUS = 1, WVER = CHECKOUT.WVER, WVERC = CHECKOUT.WVERC, WVERD = CHECKOUT.WVERD
      WHERE SYS$DATA.ID = CHECKOUT.ID;
    INSERT INTO SYS$DATA$F (ID, VER, LINKC, LINKD, NAME, BUILD, ARCHID, FSIZE, FHASH, SHASH, FLAG, SDAT, LWT)
      SELECT F.ID, CHECKOUT.WVER, F.LINKC, F.LINKD, F.NAME, F.BUILD, F.ARCHID, F.FSIZE, F.FHASH, F.SHASH, F.FLAG,
             F.SDAT, F.LWT
      FROM SYS$DATA$F F WHERE F.VER = CUR_VER;
    STATUS := 0;
  END IF;
END
$$;

-- Makes the working version VER of document ID, checked out by VERC, its current version numbered
-- MAJOR.MINOR, checked in at VERD with the comment CMNT.
CREATE PROCEDURE CHECKIN(ID text, VER text, VERC text, VERD timestamp, MAJOR integer, MINOR integer, CMNT text,
                         OUT STATUS integer)
LANGUAGE plpgsql AS $$
DECLARE
  CUR_STATUS integer;
  CUR_WVER text;
  CUR_WVERC text;
BEGIN
  SELECT COALESCE(D.STATUS, 0), D.WVER, D.WVERC INTO CUR_STATUS, CUR_WVER, CUR_WVERC
    FROM SYS$DATA D WHERE D.ID = CHECKIN.ID FOR UPDATE;
  IF NOT FOUND THEN
    STATUS := -1;
  ELSIF CUR_STATUS & 8 <> 0 THEN
    STATUS := 5;
  ELSIF CUR_STATUS & 4 <> 0 THEN
    STATUS := 6;
  ELSIF CUR_STATUS & 1 = 0 THEN
    STATUS := 1;
  ELSIF COALESCE(CUR_WVERC, '') <> CHECKIN.VERC THEN
    STATUS := 2;
  ELSIF COALESCE(CUR_WVER, '') <> CHECKIN.VER THEN
    STATUS := 4;
  ELSE
    UPDATE SYS$DATA SET STATUS = 0, VER = CHECKIN.VER, VERC = CHECKIN.VERC, VERD = CHECKIN.VERD, WVER = NULL,
                        WVERC = NULL, WVERD = NULL, MAJOR = CHECKIN.MAJOR, MINOR = CHECKIN.MINOR
      WHERE SYS$DATA.ID = CHECKIN.ID;
    UPDATE SYS$DATA$V SET MAJOR = CHECKIN.MAJOR, MINOR = CHECKIN.MINOR, VERD = CHECKIN.VERD,
                          CMNT = NULLIF(CHECKIN.CMNT, '')
      WHERE SYS$DATA$V.VER = CHECKIN.VER;
    STATUS := 0;
  END IF;
END
$$;

-- Drops the working version WVER of document ID with its file rows (their contents stay). WVERC,
-- when not empty, is the only grantee who may: the caller, unless it is an administrator.
CREATE PROCEDURE UNDOCHECKOUT(ID text, WVER text, WVERC text, OUT STATUS integer)
LANGUAGE plpgsql AS $$
DECLARE
  CUR_STATUS integer;
  CUR_WVER text;
  CUR_WVERC text;
BEGIN
  SELECT COALESCE(D.STATUS, 0), D.WVER, D.WVERC INTO CUR_STATUS, CUR_WVER, CUR_WVERC
    FROM SYS$DATA D WHERE D.ID = UNDOCHECKOUT.ID FOR UPDATE;
  IF NOT FOUND THEN
    STATUS := -1;
  ELSIF CUR_STATUS & 8 <> 0 THEN
    STATUS := 5;
  ELSIF CUR_STATUS & 4 <> 0 THEN
    STATUS := 6;
  ELSIF CUR_STATUS & 1 = 0 THEN
    STATUS := 1;
  ELSIF COALESCE(UNDOCHECKOUT.WVERC, '') <> '' AND COALESCE(CUR_WVERC, '') <> UNDOCHECKOUT.WVERC THEN
    STATUS := 2;
  ELSIF COALESCE(CUR_WVER, '') = UNDOCHECKOUT.ID THEN
    STATUS := 7;
  ELSIF COALESCE(CUR_WVER, '') <> UNDOCHECKOUT.WVER THEN
    STATUS := 4;
  ELSE
    DELETE FROM SYS$DATA$F WHERE SYS$DATA$F.VER = UNDOCHECKOUT.WVER;
    DELETE FROM SYS$DATA$V WHERE SYS$DATA$V.VER = UNDOCHECKOUT.WVER;
    UPDATE SYS$DATA SET STATUS = 0, WVER = NULL, WVERC = NULL, WVERD = NULL WHERE SYS$DATA.ID = UNDOCHECKOUT.ID;
    STATUS := 0;
  END IF;
END
$$;
