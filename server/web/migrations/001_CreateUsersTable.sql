CREATE TABLE IF NOT EXISTS Users (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    SubjectId TEXT NOT NULL,
    Username TEXT NOT NULL,
    AvatarUrl TEXT,
    IsActive BOOLEAN NOT NULL DEFAULT 1,
    SecurityStamp TEXT NOT NULL DEFAULT (hex(randomblob(16))),
    CreatedAt TEXT NOT NULL DEFAULT (datetime('now')),
    LastLoginAt TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_Users_SubjectId ON Users(SubjectId);

CREATE TABLE IF NOT EXISTS UserPermissions (
    UserId INTEGER NOT NULL REFERENCES Users(Id) ON DELETE CASCADE,
    Permission TEXT NOT NULL,
    GrantedAt TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (UserId, Permission)
);

CREATE INDEX IF NOT EXISTS IX_UserPermissions_Permission ON UserPermissions(Permission);
