-- The views of the system database that rights and grantee reads join. Every grantee is related
-- to itself in SYS$GRANTEE_RELATION; the views leave those rows out and follow memberships through
-- groups of groups to any depth (a cycle of groups ends where a pair repeats).

-- Every group of a grantee, direct or through groups: MEMBER is in GRP.
CREATE VIEW V_GRANTEE_GROUPS (MEMBER, GRP) AS
WITH RECURSIVE CLOSURE (MEMBER, GRP) AS (
  SELECT GRANTEE, GRANTEE_PARENT FROM SYS$GRANTEE_RELATION WHERE GRANTEE <> GRANTEE_PARENT
  UNION
  SELECT R.GRANTEE, C.GRP FROM SYS$GRANTEE_RELATION R INNER JOIN CLOSURE C ON C.MEMBER = R.GRANTEE_PARENT
  WHERE R.GRANTEE <> R.GRANTEE_PARENT
)
SELECT MEMBER, GRP FROM CLOSURE WHERE MEMBER <> GRP;

-- One row per object and grantee that may read it: the grantee's own rights row, or one of a
-- group it is in. A read joins it on ID and its grantee, so the grantee's groups are expanded
-- once per statement, not once per row.
CREATE VIEW V_RIGHTS (ID, GRANTEE) AS
SELECT ID, GRANTEE FROM SYS$GRANTEE_RIGHTS
UNION
SELECT R.ID, G.MEMBER FROM SYS$GRANTEE_RIGHTS R INNER JOIN V_GRANTEE_GROUPS G ON G.GRP = R.GRANTEE;

-- One row per member of a group: the group and the member's columns.
CREATE VIEW V_GRANTEE_MEMBERS (GRANTEE_PARENT, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE,
                               LOCKPER) AS
SELECT G.GRP, M.ID, M.NAME, M.DSDN, M.LABEL, M.ENABLED, M.TYP, M.DESCRIPTION, M.OCCUPATION, M.TITLE, M.LOCKPER
FROM V_GRANTEE_GROUPS G INNER JOIN SYS$GRANTEE M ON M.ID = G.MEMBER;

-- One row per group of a grantee: the member and the group's columns.
CREATE VIEW V_GRANTEE_MEMBER_OF (MEMBER_OF, ID, NAME, DSDN, LABEL, ENABLED, TYP, DESCRIPTION, OCCUPATION, TITLE,
                                 LOCKPER) AS
SELECT G.MEMBER, P.ID, P.NAME, P.DSDN, P.LABEL, P.ENABLED, P.TYP, P.DESCRIPTION, P.OCCUPATION, P.TITLE, P.LOCKPER
FROM V_GRANTEE_GROUPS G INNER JOIN SYS$GRANTEE P ON P.ID = G.GRP;
