ALTER TABLE Users ADD COLUMN IsSuperuser BOOLEAN NOT NULL DEFAULT 0;

UPDATE Users SET IsSuperuser = 1 WHERE Id = 1;

-- Force active superuser sessions to refresh their claims
UPDATE Users SET SecurityStamp = hex(randomblob(16)) WHERE IsSuperuser = 1;
