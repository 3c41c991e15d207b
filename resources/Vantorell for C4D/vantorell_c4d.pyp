"""Vantorell for C4D: submits the open scene to the Vantorell render farm.

The command saves nothing and uploads nothing itself: it tells the Vantorell
Agent which scene, frames and takes to send, and the agent does the rest.
"""

import os
import sys

import c4d
from c4d import documents, gui, plugins

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vantorell_watch  # noqa: E402

# Cinema 4D asks every plug-in for a unique number.
PLUGIN_ID = 1062418
COMMAND_NAME = "Submit to Vantorell..."


def checked_takes(doc):
    """Names of the takes marked for rendering, main take first."""
    take_data = doc.GetTakeData()
    if take_data is None:
        return []
    names = []
    stack = [take_data.GetMainTake()]
    while stack:
        take = stack.pop()
        if take is None:
            continue
        if take.IsChecked():
            names.append(take.GetName())
        child = take.GetDown()
        siblings = []
        while child is not None:
            siblings.append(child)
            child = child.GetNext()
        stack.extend(reversed(siblings))
    return names


def job_for_document(doc, c4d_version):
    """The watch file's object for the document, or a text saying why not."""
    folder = doc.GetDocumentPath()
    name = doc.GetDocumentName()
    if not folder or not name:
        return "Please save the scene before submitting it to Vantorell."
    fps = doc.GetFps()
    render_data = doc.GetActiveRenderData()
    first = render_data[c4d.RDATA_FRAMEFROM].GetFrame(fps)
    last = render_data[c4d.RDATA_FRAMETO].GetFrame(fps)
    step = render_data[c4d.RDATA_FRAMESTEP]
    takes = checked_takes(doc)
    return vantorell_watch.build_job(
        renderapp="Cinema4D " + vantorell_watch.version_label(c4d_version),
        scenefile=os.path.join(folder, name),
        framelist=vantorell_watch.frame_list(first, last, step),
        subscenes=[{"name": t} for t in takes] if len(takes) > 1 else [])


class SubmitCommand(plugins.CommandData):
    def Execute(self, doc):
        if doc.GetChanged():
            if not gui.QuestionDialog("The scene has unsaved changes. Save it and submit it to Vantorell?"):
                return True
            path = os.path.join(doc.GetDocumentPath(), doc.GetDocumentName())
            if not doc.GetDocumentPath() or not documents.SaveDocument(
                    doc, path, c4d.SAVEDOCUMENTFLAGS_NONE, c4d.FORMAT_C4DEXPORT):
                gui.MessageDialog("The scene could not be saved. Please save it, then submit again.")
                return True
        job = job_for_document(doc, c4d.GetC4DVersion())
        if isinstance(job, str):
            gui.MessageDialog(job)
            return True
        try:
            vantorell_watch.write_watch_file(job, vantorell_watch.settings_folder())
        except vantorell_watch.WatchFileBusy:
            gui.MessageDialog("The Vantorell Agent is still busy with the scene handed over last. "
                              "Please finish or cancel that submission in the agent, then try again.")
        except OSError as e:
            gui.MessageDialog("Could not hand the scene to the Vantorell Agent: %s" % e)
        else:
            gui.MessageDialog("The scene was handed to the Vantorell Agent. "
                              "Please keep the agent running while it uploads.")
        return True


if __name__ == "__main__":
    plugins.RegisterCommandPlugin(id=PLUGIN_ID, str=COMMAND_NAME, info=0, icon=None,
                                  help="Send this scene to the Vantorell render farm", dat=SubmitCommand())
