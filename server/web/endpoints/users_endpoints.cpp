// /api/users: the panel's own users, addressed by subject id in GUID form. Each handler stops at the
// first check that answers; nothing is written before it.
#include <algorithm>

#include "server/web/authentication.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/endpoint_records.hpp"
#include "server/web/endpoints/player_access_service.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web::UsersEndpoints {

namespace {

// The initializer is positional, so its order must follow the members of UserResponse. The
// permissions passed in are the stored ones, and the answer carries what EffectiveFor makes of
// them for this user.
UserResponse FromEntity(const Data::UserEntity& user, const std::vector<std::string>& permissions) {
  return {user.Id,          user.SubjectId,  user.Username,
          user.AvatarUrl,   user.IsActive,   user.IsSuperuser,
          Permission::EffectiveFor(user, permissions), user.CreatedAt, user.LastLoginAt};
}

// Only for routes whose pattern contains userGuid with the guid constraint. Elsewhere the lookup
// would throw, or an empty result would be dereferenced.
Core::Guid routeGuid(RequestContext& context) {
  // The route constraint admitted only GUID texts.
  return *Core::Guid::tryParse(context.RouteValues.at("userGuid"));
}

// Compares GUID values, so the spelling in the address does not matter. A caller whose identity
// holds no GUID matches nobody.
bool isSelf(RequestContext& context, const Core::Guid& target) {
  const auto caller = HelperExtensions::GetUserGuid(context.User);
  return caller && *caller == target;
}

// Returns nothing, as the handlers do, so a check can answer and leave in one return statement.
void badRequest(RequestContext& context, const char* code) { WriteJson(context, 400, Error{code}, WebJsonOptions::Http()); }

}  // namespace

void MapUsersEndpoints(RouteGroup group) {
  group
      .MapGet("/",
              [](RequestContext& context) {
                Data::UserRepository users(context.UnitOfWork());
                Data::PermissionRepository permissions(context.UnitOfWork());
                const auto all = users.GetAllAsync();
                // Fetches the permissions of all users in one call and matches them in memory,
                // instead of asking again for each user.
                const auto grouped = permissions.GetAllPermissionsGroupedAsync();
                std::vector<UserResponse> answer;
                answer.reserve(all.size());
                for (const auto& user : all) {
                  const auto it = grouped.find(user.Id);
                  // A user without stored permissions has no entry in the map and gets an empty
                  // list, which still passes through EffectiveFor.
                  answer.push_back(FromEntity(user, it == grouped.end() ? std::vector<std::string>{} : it->second));
                }
                WriteJson(context, 200, answer, WebJsonOptions::Http());
              })
      .RequireAuthorization("users.manage");

  group
      .MapGet("/{userGuid:guid}",
              [](RequestContext& context) {
                Data::UserRepository users(context.UnitOfWork());
                // The GUID is parsed and then written again by UserGuidText, so the lookup does
                // not depend on how the caller spelled it.
                const auto user = users.GetBySubjectIdAsync(UserGuidText(routeGuid(context)));
                if (!user) return context.Status(404);
                const auto permissions = Data::PermissionRepository(context.UnitOfWork()).GetPermissionsAsync(user->Id);
                WriteJson(context, 200, FromEntity(*user, permissions), WebJsonOptions::Http());
              })
      .RequireAuthorization("users.manage");

  group
      .MapDelete("/{userGuid:guid}",
                 [](RequestContext& context) {
                   const auto target = routeGuid(context);
                   // Needs only the caller and the route, so it comes before any read from the
                   // database.
                   if (isSelf(context, target)) return badRequest(context, "Users.CannotDeleteSelf");
                   Data::UserRepository users(context.UnitOfWork());
                   const auto user = users.GetBySubjectIdAsync(UserGuidText(target));
                   if (!user) return context.Status(404);
                   if (user->IsSuperuser) return badRequest(context, "Users.CannotDeleteSuperuser");
                   // The row may have gone between the read above and this call, and then the
                   // answer is 404 as for an unknown user.
                   context.Status(users.DeleteAsync(user->Id) ? 204 : 404);
                 })
      .RequireAuthorization("users.manage");

  group
      .MapPut("/{userGuid:guid}/permissions",
              [](RequestContext& context) {
                const auto request = BindJsonBody<UpdatePermissionsRequest>(context);
                // Without a bound body the handler ends here and sets no answer of its own.
                if (!request) return;
                const auto target = routeGuid(context);
                if (isSelf(context, target)) return badRequest(context, "Users.CannotModifyOwnPermissions");
                // Only a missing list is refused. An empty list passes this check and the loop
                // below and is handed on as it is.
                if (!request->Permissions) return badRequest(context, "Users.PermissionsRequired");
                const auto& known = Permission::All();
                // All names are checked before anything is written. With two known names and one
                // unknown, the answer is 400 and none of the three is stored.
                for (const auto& name : *request->Permissions) {
                  if (std::find(known.begin(), known.end(), name) == known.end()) {
                    return badRequest(context, "Users.InvalidPermissions");
                  }
                }
                Data::UserRepository users(context.UnitOfWork());
                const auto user = users.GetBySubjectIdAsync(UserGuidText(target));
                if (!user) return context.Status(404);
                if (user->IsSuperuser) return badRequest(context, "Users.CannotModifySuperuserPermissions");
                Data::PermissionRepository(context.UnitOfWork()).SetPermissionsAsync(user->Id, *request->Permissions);
                // The security stamp changes together with the permissions, and the transaction
                // keeps one from being saved without the other.
                users.UpdateSecurityStampAsync(user->Id);
                context.Status(200);
              })
      .RequireAuthorization("users.manage")
      .AcceptsBody()
      .WithTransaction();

  group
      .MapPut("/{userGuid:guid}/superuser",
              [](RequestContext& context) {
                const auto request = BindJsonBody<UpdateSuperuserRequest>(context);
                if (!request) return;
                // The users.manage permission lets a caller reach this handler but is not enough
                // to hand out or withdraw superuser rights, so the caller's own flag is tested
                // here.
                if (!ClaimsPrincipalExtensions::IsSuperuser(context.User)) {
                  WriteJson(context, 403, Error{"Users.RequiresSuperuser"}, WebJsonOptions::Context());
                  return;
                }
                const auto target = routeGuid(context);
                // A superuser cannot drop the flag by their own request, so whoever makes the
                // change remains a superuser after it.
                if (isSelf(context, target)) return badRequest(context, "Users.CannotModifyOwnSuperuser");
                Data::UserRepository users(context.UnitOfWork());
                const auto user = users.GetBySubjectIdAsync(UserGuidText(target));
                if (!user) return context.Status(404);
                // Only a real change is written. Setting true on a user who is already a superuser
                // leaves the row and the security stamp alone and still answers 200.
                if (user->IsSuperuser != request->IsSuperuser) {
                  users.UpdateSuperuserAsync(user->Id, request->IsSuperuser);
                  users.UpdateSecurityStampAsync(user->Id);
                }
                context.Status(200);
              })
      .RequireAuthorization("users.manage")
      .AcceptsBody()
      .WithTransaction();

  // Grants the users.manage permission and takes no body. Unlike the other routes it accepts a
  // GUID that has no panel user yet and creates a placeholder for it.
  group
      .MapPost("/{userGuid:guid}/admin",
               [](RequestContext& context) {
                 const auto target = routeGuid(context);
                 if (isSelf(context, target)) return badRequest(context, "Users.CannotModifyOwnPermissions");
                 const auto text = UserGuidText(target);
                 Data::UserRepository users(context.UnitOfWork());
                 // Filled by either branch below, with the id of the user found or of the
                 // placeholder just inserted, so the steps after them are shared.
                 std::int64_t id = 0;
                 if (const auto user = users.GetBySubjectIdAsync(text)) {
                   if (user->IsSuperuser) return badRequest(context, "Users.CannotModifySuperuserPermissions");
                   id = user->Id;
                 } else {
                   const auto player = Data::GamePlayerRepository(context.UnitOfWork()).GetByUserGuidAsync(text);
                   // The GUID text stands in for the name when there is no such player or the
                   // player has no nickname. A known player without a nickname still contributes
                   // the avatar.
                   const std::string name = player && player->Nickname ? *player->Nickname : text;
                   id = users.InsertPlaceholderAsync(text, name, player ? player->AvatarUrl : std::nullopt);
                 }
                 // Runs in the same transaction as the insert above, so a placeholder is not left
                 // behind without its permission if this step fails.
                 Data::PermissionRepository(context.UnitOfWork()).AddPermissionAsync(id, std::string(Permission::UsersManage));
                 users.UpdateSecurityStampAsync(id);
                 context.Status(200);
               })
      .RequireAuthorization("users.manage")
      .WithTransaction();

  // Removes the whole user, not just the users.manage permission, so other permissions the user
  // held do not stay in force. It differs from the plain delete route in its transaction and in
  // the code returned for a superuser.
  group
      .MapDelete("/{userGuid:guid}/admin",
                 [](RequestContext& context) {
                   const auto target = routeGuid(context);
                   if (isSelf(context, target)) return badRequest(context, "Users.CannotDeleteSelf");
                   Data::UserRepository users(context.UnitOfWork());
                   const auto user = users.GetBySubjectIdAsync(UserGuidText(target));
                   if (!user) return context.Status(404);
                   if (user->IsSuperuser) return badRequest(context, "Users.CannotModifySuperuserPermissions");
                   context.Status(users.DeleteAsync(user->Id) ? 204 : 404);
                 })
      .RequireAuthorization("users.manage")
      .WithTransaction();
}

}  // namespace Halyard::Web::UsersEndpoints
