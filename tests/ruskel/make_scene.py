# Writes a tiny two-frame scene for the render worker's whole-program test:
#   blender -b --factory-startup --python make_scene.py -- <marker> <scene.blend>
# The scene renders with Cycles at 32x24 and one sample, and holds a registered text
# block that writes <marker> when a scene's scripts are allowed to run. After saving,
# the scene is loaded again with scripts allowed, so the marker shows that the block
# does run wherever a renderer lets it.
import bpy, sys
marker = sys.argv[sys.argv.index("--") + 1]
out = sys.argv[sys.argv.index("--") + 2]
bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.engine = 'CYCLES'
scene.cycles.samples = 1
scene.cycles.use_denoising = False
scene.render.resolution_x = 32
scene.render.resolution_y = 24
scene.render.resolution_percentage = 100
scene.render.image_settings.file_format = 'PNG'
scene.frame_start = 1
scene.frame_end = 2
cam_data = bpy.data.cameras.new("cam")
cam = bpy.data.objects.new("cam", cam_data)
scene.collection.objects.link(cam)
cam.location = (0, -5, 0)
cam.rotation_euler = (1.5708, 0, 0)
scene.camera = cam
mesh = bpy.data.meshes.new("tri")
mesh.from_pydata([(-1, 0, -1), (1, 0, -1), (0, 0, 1)], [], [(0, 1, 2)])
obj = bpy.data.objects.new("tri", mesh)
scene.collection.objects.link(obj)
text = bpy.data.texts.new("writer.py")
text.write("open(%r, 'w').write('the scene script ran')\n" % marker)
text.use_module = True
bpy.ops.wm.save_as_mainfile(filepath=out)
# Load the saved scene again with scripts allowed, so the caller can see the scene's
# script does run when a renderer lets it.
bpy.context.preferences.filepaths.use_scripts_auto_execute = True
bpy.ops.wm.open_mainfile(filepath=out)
